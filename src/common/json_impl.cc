// Boost.JSON compiled into the core library (header-only mode), so no
// separate Boost library has to be linked on any platform.
#include <boost/json/src.hpp>
