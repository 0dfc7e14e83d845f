#include "registry.h"

#include <map>

namespace torvi::workspace_ops {
namespace {

std::map<std::string, Op, std::less<>>& table() {
    static std::map<std::string, Op, std::less<>> ops;
    return ops;
}

}  // namespace

Register::Register(std::string_view name, Op op) {
    table().emplace(std::string(name), op);
}

const Op* find(std::string_view name) {
    auto found = table().find(name);
    return found == table().end() ? nullptr : &found->second;
}

}  // namespace torvi::workspace_ops
