// Beast's compiled part, once for the program: every other source reads its declarations only
// (BOOST_BEAST_SEPARATE_COMPILATION, cmake/TorviThirdParty.cmake); its HTTP tables, WebSocket
// handshake and deflate code had been compiled again in each of its users.
#include <boost/beast/src.hpp>
