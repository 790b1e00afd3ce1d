// Asio's TLS code, compiled here once (BOOST_ASIO_SEPARATE_COMPILATION). A library of its own, so
// that only the programs that use TLS link OpenSSL's.
#include <boost/asio/ssl/impl/src.hpp>
