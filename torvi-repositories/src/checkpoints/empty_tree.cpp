/*
 * Asks git for the name of the object format and maps it to an empty tree id, either a constant or
 * a computed digest; the error of a failed query passes through unchanged.
 */
#include "checkpoints/empty_tree.h"

#include "torvi/crypto/sha256.h"
#include "torvi_repositories/checkpoints/command_text.h"

namespace torvi_repositories::checkpoints {

CheckpointResult<std::string> empty_tree(const Git& git) {
    return empty_tree_for(command_text(git, {"rev-parse", "--show-object-format"}));
}

CheckpointResult<std::string> empty_tree_for(CheckpointResult<std::string> format) {
    if (!format) return std::unexpected(format.error());
    if (*format == "sha1") return std::string(sha1_empty_tree);
    // The explicit length of 7 keeps the zero byte, where a plain C string would end.
    if (*format == "sha256") return torvi::crypto::sha256_hex(std::string_view("tree 0\0", 7));
    return std::unexpected(CheckpointError(messages::invalid_content));
}

}  // namespace torvi_repositories::checkpoints
