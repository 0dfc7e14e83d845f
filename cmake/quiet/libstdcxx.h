// Read ahead of every source of ours (torvi_warnings). At -O3 g++ 12 reports overlaps that
// cannot happen inside std::string's own copy when a short literal is assigned or joined to
// a string. The string header is read first here, between the pragmas, so the warning is off
// in the library's lines and stays on in ours.
#pragma once
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include <string>
#pragma GCC diagnostic pop
#endif
