// Asio's compiled part, once for the program: every other source reads its declarations only
// (BOOST_ASIO_SEPARATE_COMPILATION, cmake/TorviThirdParty.cmake), where each Asio user had
// compiled the scheduler, the reactor and the rest of it again. g++ 12's optimiser reports
// possible null dereferences in the scheduler's own lines (see cmake/quiet/boost_asio.h).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/impl/src.hpp>
#pragma GCC diagnostic pop
