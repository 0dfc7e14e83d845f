#pragma once
// Where the page's engine paints, chosen before the first web process starts: web processes take
// the environment of the process that starts them.

#include <filesystem>

namespace torvi::platform {

// Whether OpenGL here is Mesa's software rasteriser: the machine has no GPU render node under
// `dri` (a virtual machine, a remote or virtual display), or software is asked for with
// `always_software`, LIBGL_ALWAYS_SOFTWARE's value (null when unset), read as Mesa reads it.
bool opengl_is_software(const std::filesystem::path& dri, const char* always_software);

// Has the page's engine paint on the processor where OpenGL is software. WebKit paints with
// OpenGL by default, and through the software rasteriser that is the slowest way there: each of
// its painting threads compiles its shaders afresh in every web process, some 70–100 ms the first
// time it paints, and a first paint took two to three times what it takes painted on the
// processor (bench/README.md). Where OpenGL is a GPU's, nothing changes. A choice already in the
// environment stays. Call it before the process starts a thread: it writes the environment.
void paint_pages_on_the_processor_without_a_gpu();

}  // namespace torvi::platform
