// Beast's own non-template code, compiled here once instead of inline in every unit that includes
// Beast (BOOST_BEAST_SEPARATE_COMPILATION, set for the whole tree in cmake/Toolchain.cmake).
#include <boost/beast/src.hpp>
