// Read ahead of every source that links Boost (see TorviThirdParty.cmake). At -O2 g++ 12 reports
// possible null dereferences inside Asio's scheduler, strand and executor comparison, in
// Asio's own lines even where nothing of ours is inlined. Asio's headers are read first here,
// between the pragmas, so the warning is off in their lines and stays on in ours.
#pragma once
#include "libstdcxx.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#pragma GCC diagnostic pop
