#include "registry.h"

#include <map>

namespace torvi::records {
namespace {

// Built on first use, so families may register from any translation unit's
// static initialisation.
std::map<std::string, Family, std::less<>>& registry() {
    static std::map<std::string, Family, std::less<>> families;
    return families;
}

}  // namespace

void add(std::string name, Family family) {
    registry().insert_or_assign(std::move(name), std::move(family));
}

const Family* find(std::string_view name) {
    const auto found = registry().find(name);
    return found == registry().end() ? nullptr : &found->second;
}

std::vector<std::string> names() {
    std::vector<std::string> all;
    for (const auto& [name, family] : registry()) all.push_back(name);
    return all;
}

}  // namespace torvi::records
