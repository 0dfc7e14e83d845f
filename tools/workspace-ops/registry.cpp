/*
 * Keeps three separate tables from op name to function, one for each signature an op can have.
 * Constructing a registration object adds an entry, and the matching find function looks it up,
 * giving null for an unknown name. The tables have no lock.
 */
#include "registry.h"

#include <map>

namespace torvi::workspace_ops {
namespace {

// A function-local static is built on first call, so registrations in other source files can run
// in any order.
std::map<std::string, Op, std::less<>>& table() {
    static std::map<std::string, Op, std::less<>> ops;
    return ops;
}

std::map<std::string, DirectoryOp, std::less<>>& directory_table() {
    static std::map<std::string, DirectoryOp, std::less<>> ops;
    return ops;
}

std::map<std::string, LineOp, std::less<>>& line_table() {
    static std::map<std::string, LineOp, std::less<>> ops;
    return ops;
}

}  // namespace

RegisterLine::RegisterLine(std::string_view name, LineOp op) {
    line_table().emplace(std::string(name), op);
}

const LineOp* find_line(std::string_view name) {
    auto found = line_table().find(name);
    return found == line_table().end() ? nullptr : &found->second;
}

RegisterDirectory::RegisterDirectory(std::string_view name, DirectoryOp op) {
    directory_table().emplace(std::string(name), op);
}

const DirectoryOp* find_directory(std::string_view name) {
    auto found = directory_table().find(name);
    return found == directory_table().end() ? nullptr : &found->second;
}

torvi::platform::Runtime& runtime() {
    static torvi::platform::Runtime shared({.threads = 1, .blocking_threads = 1});
    return shared;
}

Register::Register(std::string_view name, Op op) {
    // emplace keeps the first entry: a second op under the same name is dropped silently.
    table().emplace(std::string(name), op);
}

const Op* find(std::string_view name) {
    auto found = table().find(name);
    // Map nodes do not move, so the pointer stays valid as entries are added.
    return found == table().end() ? nullptr : &found->second;
}

}  // namespace torvi::workspace_ops
