#pragma once
// Stand-in `claude` and `codex` programs: shell scripts driven by files a test writes into a
// control folder, recording there what they were given. Session discovery asks them as it would
// ask the real clients.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "torvi/testing/temp_directory.h"

namespace torvi::testing {

// Records its arguments, working folder, process id and HOME as "claude.*" (prefixed by its
// `tag`), then prints "claude.output" and exits with "claude.status"; "claude.hang" makes it
// sleep instead, "claude.grandchild" leaves a sleeping child holding its output.
inline std::string claude_script(const std::filesystem::path& control, const std::string& tag) {
    return "#!/bin/sh\n"
           "d='" +
           control.string() +
           "'\n"
           "echo " +
           tag +
           " > \"$d/claude.which\"\n"
           "printf '%s\\n' \"$@\" > \"$d/claude.args\"\n"
           "pwd -P > \"$d/claude.cwd\"\n"
           "echo $$ > \"$d/claude.pid\"\n"
           "printf '%s\\n' \"$HOME\" > \"$d/claude.home\"\n"
           "if [ -f \"$d/claude.grandchild\" ]; then sleep 100 & echo $! > "
           "\"$d/claude.grandchild_pid\"; fi\n"
           "if [ -f \"$d/claude.hang\" ]; then exec sleep 100; fi\n"
           // Read before printing, so that a kill while it prints leaves no orphan.
           "printf '%s' \"$(cat \"$d/claude.output\")\"\n"
           "exit $(cat \"$d/claude.status\" 2>/dev/null || echo 0)\n";
}

// Takes "proxy" or "listen" from its arguments as its mode M, records "M.args", "M.cwd",
// "M.pid" and every line received in "M.received". Without a folder M it exits at once; with
// "M/hang" it sleeps without reading; with "M/spawn" it leaves a sleeping child behind. After
// its Nth line it prints the file "M/N" when there is one.
inline std::string codex_script(const std::filesystem::path& control, const std::string& tag) {
    return "#!/bin/sh\n"
           "d='" +
           control.string() +
           "'\n"
           "if [ \"$1 $2\" = 'app-server proxy' ]; then m=proxy; else m=listen; fi\n"
           "echo " +
           tag +
           " > \"$d/codex.which\"\n"
           "printf '%s\\n' \"$@\" > \"$d/$m.args\"\n"
           "pwd -P > \"$d/$m.cwd\"\n"
           "echo $$ > \"$d/$m.pid\"\n"
           "[ -d \"$d/$m\" ] || exit 1\n"
           "if [ -f \"$d/$m/spawn\" ]; then sleep 100 & echo $! > \"$d/$m.grandchild\"; fi\n"
           "if [ -f \"$d/$m/hang\" ]; then exec sleep 100; fi\n"
           ": > \"$d/$m.received\"\n"
           "n=0\n"
           "while IFS= read -r line; do\n"
           "  n=$((n+1))\n"
           "  printf '%s\\n' \"$line\" >> \"$d/$m.received\"\n"
           "  if [ -f \"$d/$m/$n\" ]; then printf '%s\\n' \"$(cat \"$d/$m/$n\")\"; fi\n"
           "done\n";
}

inline void write_program(const std::filesystem::path& path, const std::string& script) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, script);
    ::chmod(path.c_str(), 0755);
}

}  // namespace torvi::testing
