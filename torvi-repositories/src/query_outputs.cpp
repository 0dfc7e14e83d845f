/*
 * Cuts raw git output into values for the runner, strictly enough that cut-off or unexpected
 * output is refused as a whole rather than returned in part.
 */
#include "query_outputs.h"

#include "torvi/unicode/utf8.h"

namespace torvi_repositories {

std::optional<std::vector<std::string>> answer_lines(std::string_view bytes, std::size_t count) {
    std::vector<std::string> each;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\n', start);
        // A last line without its line feed counts as cut off: with a count of 2, "a\nb\n" gives
        // "a\n" and "b\n", while "a\nb" gives nothing.
        if (end == std::string_view::npos) return std::nullopt;
        each.emplace_back(bytes.substr(start, end + 1 - start));
        start = end + 1;
    }
    if (each.size() != count) return std::nullopt;
    return each;
}

std::expected<std::vector<ConfigEntry>, GitError> config_entries(std::string_view bytes) {
    if (!torvi::unicode::is_valid_utf8(bytes)) return std::unexpected(GitError::invalid_utf8);
    std::vector<ConfigEntry> entries;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        // A final piece may lack its zero byte; start then lands past the end and the loop stops.
        if (end == std::string_view::npos) end = bytes.size();
        const std::string_view piece = bytes.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        // The first line feed ends the key; later ones belong to the value, so "k\na\nb" gives "k"
        // and "a\nb".
        const std::size_t line_feed = piece.find('\n');
        if (line_feed == std::string_view::npos) return std::unexpected(GitError::failed);
        entries.emplace_back(std::string(piece.substr(0, line_feed)),
                             std::string(piece.substr(line_feed + 1)));
    }
    return entries;
}

}  // namespace torvi_repositories
