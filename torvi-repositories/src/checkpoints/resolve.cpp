/*
 * Turns a revision text into the id of the commit it names. The text is checked before git runs
 * and the answer's form afterwards, so a refused text starts no process.
 */
#include "torvi_repositories/checkpoints/resolve.h"

#include "torvi/text/rules.h"
#include "torvi_repositories/checkpoints/command_text.h"
#include "torvi_tasks/reviews/checkpoint_validation.h"

namespace torvi_repositories::checkpoints {

bool acceptable_revision(std::string_view revision) {
    if (revision.empty() || revision.size() > max_revision_bytes) return false;
    if (revision.starts_with('-')) return false;
    return torvi::text::free_of_controls(revision);
}

CheckpointResult<std::string> resolve(const Git& git, std::string_view revision) {
    if (!acceptable_revision(revision))
        return std::unexpected(CheckpointError(messages::invalid_revision));
    // `^{commit}` peels an annotated tag to its commit and makes a tree or blob fail; `--verify`
    // demands exactly one object.
    auto object_id = command_text(
        git, {"rev-parse", "--verify", "--end-of-options", std::string(revision) + "^{commit}"});
    if (!object_id) return std::unexpected(object_id.error());
    if (!torvi_tasks::reviews::valid_oid(*object_id))
        return std::unexpected(CheckpointError(messages::invalid_content));
    return std::move(*object_id);
}

}  // namespace torvi_repositories::checkpoints
