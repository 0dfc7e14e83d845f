#include "checkpoints/blob_reader.h"

#include <charconv>

#include "torvi_tasks/reviews/checkpoint_validation.h"

namespace torvi_repositories::checkpoints {
namespace {

namespace platform = torvi::platform;

// The bound of one `git cat-file blob`'s output, applied to each reply.
constexpr std::size_t max_blob_bytes = 1024 * 1024;
// A header is the id, the type and the size; anything longer than the
// bound of a whole reply is a flood.
constexpr std::size_t max_header_bytes = max_blob_bytes;

CheckpointError unavailable() {
    return CheckpointError(messages::object_unavailable);
}

// A command that stopped answering ended as a failed `cat-file` does.
CheckpointError from_child(platform::ChildError error) {
    switch (error) {
        case platform::ChildError::closed:
            return unavailable();
        case platform::ChildError::start:
            return from_git_error(GitError::start);
        case platform::ChildError::timed_out:
            return from_git_error(GitError::timed_out);
        case platform::ChildError::output_limit:
            return from_git_error(GitError::output_limit);
        case platform::ChildError::read:
        case platform::ChildError::input_pipe:
        case platform::ChildError::output_pipe:
            return from_git_error(GitError::read);
    }
    return from_git_error(GitError::read);
}

}  // namespace

BlobReader BlobReader::for_comparisons(const Git& git, std::size_t comparisons) {
    return BlobReader(git, comparisons * 2 * torvi_tasks::reviews::max_comparison_files);
}

void BlobReader::start() {
    if (child_ || start_failure_) return;
    // Each reply is at most the blob bound plus its header.
    auto started =
        git_.start_batch({"cat-file", "--batch"}, max_objects_ * (max_blob_bytes + 160));
    if (!started)
        start_failure_ = from_git_error(started.error());
    else
        child_.emplace(std::move(*started));
}

CheckpointResult<void> BlobReader::ask(const std::vector<std::string>& object_ids) {
    if (object_ids.empty()) return {};
    start();
    if (start_failure_) return std::unexpected(*start_failure_);
    std::string request;
    for (const std::string& id : object_ids) {
        request += id;
        request += '\n';
        waiting_.push_back(id);
    }
    auto written = child_->write(request, git_.exchange_deadline());
    if (!written) return std::unexpected(from_child(written.error()));
    return {};
}

CheckpointResult<std::string> BlobReader::next() {
    if (!child_ || next_waiting_ >= waiting_.size()) return std::unexpected(unavailable());
    const std::string& id = waiting_[next_waiting_++];
    const auto deadline = git_.exchange_deadline();
    auto header = child_->read_line(max_header_bytes, deadline);
    if (!header) return std::unexpected(from_child(header.error()));

    // "<id> blob <size>", or "<id> missing" (or another word) for an object
    // that cannot be read as a blob.
    const std::string_view line = *header;
    if (!line.starts_with(id) || line.size() <= id.size() || line[id.size()] != ' ')
        return std::unexpected(CheckpointError(messages::invalid_content));
    const std::string_view rest = line.substr(id.size() + 1);
    const std::size_t space = rest.find(' ');
    const std::string_view type = rest.substr(0, space);
    if (space == std::string_view::npos) {
        if (type == "missing" || type == "ambiguous") return std::unexpected(unavailable());
        return std::unexpected(CheckpointError(messages::invalid_content));
    }
    const std::string_view size_text = rest.substr(space + 1);
    std::size_t size = 0;
    const auto [end, error] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    if (error == std::errc::result_out_of_range)
        return std::unexpected(from_git_error(GitError::output_limit));
    if (error != std::errc() || end != size_text.data() + size_text.size() || size_text.empty())
        return std::unexpected(CheckpointError(messages::invalid_content));
    // Not read past: the first failure ends the comparison, and the reader.
    if (type != "blob") return std::unexpected(unavailable());
    if (size > max_blob_bytes) return std::unexpected(from_git_error(GitError::output_limit));

    auto body = child_->read_bytes(size + 1, deadline);
    if (!body) return std::unexpected(from_child(body.error()));
    if (body->back() != '\n') return std::unexpected(CheckpointError(messages::invalid_content));
    body->pop_back();
    return std::move(*body);
}

void BlobReader::stop() {
    if (child_) child_->kill();
}

void BlobReader::finish() {
    if (child_) (void)child_->finish();
    child_.reset();
}

}  // namespace torvi_repositories::checkpoints
