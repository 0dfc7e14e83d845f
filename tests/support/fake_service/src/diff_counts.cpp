/*
 * Walks a comparison's files, hunks and lines and sums up the added and deleted lines, passing
 * over members of an unexpected shape.
 */
#include "diff_counts.h"

#include <cstddef>

namespace torvi::testing {

using nlohmann::json;

namespace {

const json& array_at(const json& object, const char* name) {
    // Static because a reference to it is returned and has to outlive the call.
    static const json none = json::array();
    if (!object.is_object()) return none;
    auto found = object.find(name);
    return found != object.end() && found->is_array() ? *found : none;
}

}  // namespace

json diff_counts(const json& comparison) {
    const json& files = array_at(comparison, "files");
    std::size_t additions = 0;
    std::size_t deletions = 0;
    for (const json& file : files)
        for (const json& hunk : array_at(file, "hunks"))
            for (const json& line : array_at(hunk, "lines")) {
                if (!line.is_object()) continue;
                // Taken as JSON, so a kind that is no string compares unequal instead of throwing.
                const json kind = line.value("kind", json(nullptr));
                additions += kind == "addition";
                deletions += kind == "deletion";
            }
    return {{"file_count", files.size()}, {"additions", additions}, {"deletions", deletions}};
}

}  // namespace torvi::testing
