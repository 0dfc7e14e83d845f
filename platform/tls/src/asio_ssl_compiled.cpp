// Asio's TLS stream, compiled once for the program (see platform/runtime/src/asio_compiled.cpp).
#include <boost/asio/ssl/impl/src.hpp>
