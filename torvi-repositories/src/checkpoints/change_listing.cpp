/*
 * Splits the zero-separated output of a raw listing into file diffs, one per call of next(). Each
 * call takes a metadata field and then one path field, or two for a rename, and moves the shared
 * position past them, so the fields must be read in exactly this order. The metadata is cut into
 * views of the borrowed output, which are copied into strings only when a side is filled.
 */
#include "checkpoints/change_listing.h"

#include <array>
#include <optional>
#include <string>

#include "checkpoints/invalid_content.h"
#include "torvi/unicode/utf8.h"
#include "torvi_repositories/checkpoints/read_path.h"

namespace torvi_repositories::checkpoints {
namespace {

using torvi_tasks::reviews::FileDiff;

// ":old_mode new_mode old_oid new_oid status", split at single spaces.
std::optional<std::array<std::string_view, 5>> metadata_parts(std::string_view metadata) {
    if (!metadata.starts_with(':')) return std::nullopt;
    metadata.remove_prefix(1);
    std::array<std::string_view, 5> parts;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t space = metadata.find(' ');
        // The last part takes all that remains, so a further space there means a sixth piece and
        // is refused. ":100644 100644 a1 b2 M" gives "100644", "100644", "a1", "b2" and "M"; two
        // spaces in a row give an empty part instead of being skipped.
        if (i + 1 == parts.size()) {
            if (space != std::string_view::npos) return std::nullopt;
            parts[i] = metadata;
        } else {
            if (space == std::string_view::npos) return std::nullopt;
            parts[i] = metadata.substr(0, space);
            metadata.remove_prefix(space + 1);
        }
    }
    return parts;
}

}  // namespace

ChangeListing::Field ChangeListing::field() {
    const std::size_t end = output_.find('\0', position_);
    Field result;
    if (end == std::string_view::npos) {
        result.bytes = output_.substr(position_);
        // Moving to the end makes more() false, so a cut-off last field also ends the caller's
        // loop.
        position_ = output_.size();
    } else {
        result.bytes = output_.substr(position_, end - position_);
        result.terminated = true;
        position_ = end + 1;
    }
    return result;
}

CheckpointResult<FileDiff> ChangeListing::next() {
    const Field metadata = field();
    if (!metadata.terminated || !torvi::unicode::is_valid_utf8(metadata.bytes))
        return std::unexpected(invalid());
    const auto parts = metadata_parts(metadata.bytes);
    if (!parts) return std::unexpected(invalid());
    const auto& [old_mode, new_mode, old_oid, new_oid, status] = *parts;

    // A record cut off after its metadata has no path to show.
    if (!more()) return std::unexpected(invalid());
    auto first_path = read_path(field().bytes);
    if (!first_path) return std::unexpected(first_path.error());
    // A metadata field ending in a space passes the split with an empty status, and front() below
    // needs at least one character.
    if (status.empty()) return std::unexpected(invalid());

    FileDiff file;
    const auto old_side = [&](std::string path) {
        file.old_path = std::move(path);
        file.old_oid = std::string(old_oid);
        file.old_mode = std::string(old_mode);
    };
    const auto new_side = [&](std::string path) {
        file.new_path = std::move(path);
        file.new_oid = std::string(new_oid);
        file.new_mode = std::string(new_mode);
    };
    // Only the first letter decides, so a rename with a score, such as "R100", is taken as 'R'.
    switch (status.front()) {
        case 'A':
            file.status = "added";
            // The old side stays unset, which later readers of the file take as an absent side
            // with empty content.
            new_side(std::move(*first_path));
            break;
        case 'D':
            file.status = "deleted";
            old_side(std::move(*first_path));
            break;
        case 'M':
        case 'T':
            file.status = status.front() == 'M' ? "modified" : "type_changed";
            // Both sides share the one path: it is copied here first, because the next line moves
            // it away.
            old_side(*first_path);
            new_side(std::move(*first_path));
            break;
        // A rename carries two path fields, the old one first; without the second the record is
        // invalid.
        case 'R': {
            if (!more()) return std::unexpected(invalid());
            auto second_path = read_path(field().bytes);
            if (!second_path) return std::unexpected(second_path.error());
            file.status = "renamed";
            old_side(std::move(*first_path));
            new_side(std::move(*second_path));
            break;
        }
        default:
            return std::unexpected(invalid());
    }
    return file;
}

}  // namespace torvi_repositories::checkpoints
