// Read ahead of every source that links nlohmann-json (see TorviThirdParty.cmake). At -O2 g++ 12
// reports a possible null dereference in the library's copy of a JSON pointer, in its own
// lines. Its header is read first here, between the pragmas, so the warning is off in the
// library's lines and stays on in ours.
#pragma once
#include "libstdcxx.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <nlohmann/json.hpp>
#pragma GCC diagnostic pop
