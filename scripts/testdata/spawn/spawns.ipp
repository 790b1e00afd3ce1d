// An implementation file that a source includes: C++ whatever its name.
inline void implemented(asio::io_context& io) { asio::co_spawn(io, task(), asio::detached); }
