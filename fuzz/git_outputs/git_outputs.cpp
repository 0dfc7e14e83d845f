// Fuzz target for the readers of git's output in a capture: the raw, zero-separated change
// listing and one file's unified diff. The input's first byte chooses the reader. Beyond not
// crashing: a failure is one of the capture's own sentences, and read hunks hold lines within
// their limits, all of them counted against the comparison's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "checkpoints/change_listing.h"
#include "checkpoints/unified_hunks.h"
#include "../fuzz_target.h"

namespace git_outputs_fuzz {

namespace {

namespace checkpoints = torvi_repositories::checkpoints;
namespace messages = checkpoints::messages;

void check(bool property) {
    if (!property) std::abort();
}

void check_refusal(const checkpoints::CheckpointError& error) {
    const std::string& message = error.message();
    check(message == messages::invalid_content || message == messages::not_utf8 ||
          message == messages::unsafe_path || message == messages::line_limit);
}

}  // namespace

TORVI_FUZZ_TARGET(data, size) {
    if (size == 0) return 0;
    const std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        checkpoints::ChangeListing listing(output);
        while (listing.more()) {
            auto file = listing.next();
            if (!file) {
                check_refusal(file.error());
                break;
            }
            check(file->old_path || file->new_path);
        }
        return 0;
    }
    std::size_t line_count = data[0] == 1 ? 0 : checkpoints::max_comparison_lines - 8;
    const std::size_t before = line_count;
    auto hunks = checkpoints::unified_hunks(output, line_count);
    if (!hunks) {
        check_refusal(hunks.error());
        return 0;
    }
    std::size_t lines = 0;
    for (const auto& hunk : *hunks) {
        for (const auto& line : hunk.lines) check(line.text.size() <= checkpoints::max_line_text_bytes);
        lines += hunk.lines.size();
    }
    check(line_count <= checkpoints::max_comparison_lines);
    check(line_count >= before + lines);
    return 0;
}

}  // namespace git_outputs_fuzz
