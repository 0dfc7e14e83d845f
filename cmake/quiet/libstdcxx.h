// Read ahead of every source of ours (torvi_warnings). g++ 12's optimiser reports, in the
// standard library's own lines: at -O3, overlaps that cannot happen in std::string's copy when
// a short literal is assigned or joined to a string; at -O2, a possible null dereference of
// the stream buffer that std::istreambuf_iterator reads. Those headers are read first here,
// between the pragmas, so the warnings are off in the library's lines and stay on in ours.
#pragma once
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <streambuf>
#include <string>
#pragma GCC diagnostic pop
#endif
