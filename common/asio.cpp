// Asio's and Beast's own functions, compiled once here for every program
// rather than inline in each file that includes them. The file itself knows
// nothing of this system. The server's TLS sessions, the heaviest file, take
// 43 s of CPU to compile this way against 56 s with everything inline, and a
// clean build of everything 294 s against 311 s on two cores.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
