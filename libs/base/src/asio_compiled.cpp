// Asio's own non-template code, compiled here once instead of inline in every unit that includes
// Asio (BOOST_ASIO_SEPARATE_COMPILATION, set for the whole tree in cmake/Toolchain.cmake).
#include <boost/asio/impl/src.hpp>
