#include "torvi_repositories/checkpoints/comparison.h"

#include <array>
#include <optional>
#include <string>

#include "checkpoints/beside.h"
#include "checkpoints/change_listing.h"
#include "checkpoints/comparer.h"
#include "checkpoints/invalid_content.h"
#include "checkpoints/line_diff.h"
#include "checkpoints/patch_listing.h"
#include "checkpoints/temporary_directory.h"
#include "checkpoints/unified_hunks.h"
#include "torvi/unicode/utf8.h"
#include "torvi_tasks/reviews/checkpoint_validation.h"

namespace torvi_repositories::checkpoints {
namespace {

using torvi_tasks::reviews::DiffComparison;
using torvi_tasks::reviews::FileDiff;
using torvi_tasks::reviews::valid_oid;

constexpr std::string_view submodule_mode = "160000";

CheckpointError invalid_ids() {
    return CheckpointError(torvi_tasks::reviews::checkpoint_codes::invalid_git_oid);
}

// The listing alone. The private index keeps git from touching the
// repository's own.
CheckpointResult<std::string> changed_files(const Git& git, const TemporaryDirectory& scratch,
                                            std::string_view base_id, std::string_view head_id) {
    auto output = git.run_with_index(listing_arguments(base_id, head_id), scratch.file("index"));
    if (!output) return std::unexpected(from_git_error(output.error()));
    if (output->status != 0) return std::unexpected(invalid());
    return std::move(output->standard_output);
}

// Whether a side has content to read: a submodule's commit and an absent
// side read as empty.
bool has_content(const std::optional<std::string>& oid, const std::optional<std::string>& mode) {
    return oid && mode != submodule_mode;
}

bool binary(std::string_view bytes) {
    return bytes.find('\0') != std::string_view::npos || !torvi::unicode::is_valid_utf8(bytes);
}

bool no_newline(std::string_view bytes) {
    return !bytes.empty() && !bytes.ends_with('\n');
}

bool submodule(const FileDiff& file) {
    return file.old_mode == submodule_mode || file.new_mode == submodule_mode;
}

// Sets what the two contents say of the file; whether it needs a line diff.
bool judge_contents(FileDiff& file, std::string_view old_content, std::string_view new_content) {
    file.binary = binary(old_content) || binary(new_content);
    file.old_no_newline = no_newline(old_content);
    file.new_no_newline = no_newline(new_content);
    return !file.binary && !submodule(file) && old_content != new_content;
}

// The files of the listing in order, until the first record that fails or
// the file limit.
std::optional<CheckpointError> read_records(std::string_view listing,
                                            std::vector<FileDiff>& files) {
    ChangeListing records(listing);
    while (records.more()) {
        if (files.size() == torvi_tasks::reviews::max_comparison_files)
            return CheckpointError(messages::too_many_files);
        auto file = records.next();
        if (!file) return file.error();
        files.push_back(std::move(*file));
    }
    return std::nullopt;
}

// The two contents of a file, each side read in order by `read_side`; a side
// whose id could not be passed to git is invalid content.
template <class ReadSide>
CheckpointResult<std::array<std::string, 2>> read_sides(const FileDiff& file, ReadSide read_side) {
    std::array<std::string, 2> contents;
    const std::array<const std::optional<std::string>*, 2> oids = {&file.old_oid, &file.new_oid};
    const std::array<const std::optional<std::string>*, 2> modes = {&file.old_mode, &file.new_mode};
    for (std::size_t side = 0; side < 2; ++side) {
        if (!has_content(*oids[side], *modes[side])) continue;
        if (!valid_oid(**oids[side])) return std::unexpected(invalid());
        auto content = read_side(**oids[side]);
        if (!content) return std::unexpected(content.error());
        contents[side] = std::move(*content);
    }
    return contents;
}

std::string pair_folder(std::size_t index) {
    return "pair-" + std::to_string(index);
}

// One pair's line diff run on its own, in a folder of the scratch directory
// holding "old" and "new"; the folder is removed afterwards.
CheckpointResult<Hunks> pair_diff(const Git& git, const TemporaryDirectory& scratch,
                                  std::size_t index, std::size_t& line_count) {
    const std::string folder = pair_folder(index);
    auto hunks = line_diff(git.deadline, scratch.file(folder), line_count);
    scratch.remove(folder);
    return hunks;
}

}  // namespace

Comparer::Comparer(const Git& git, TemporaryDirectory scratch, BlobReader blobs)
    : git_(git), scratch_(std::move(scratch)), blobs_(std::move(blobs)) {}

void Comparer::add(std::string_view base_id, std::string_view head_id, ListingReader* commits) {
    // A comparison after one that failed cannot change the outcome.
    for (const Pending& earlier : pending_)
        if (earlier.stop) return;
    Pending& pending = pending_.emplace_back();
    pending.result.base_revision = std::string(base_id);
    pending.result.head_revision = std::string(head_id);
    // Only object ids reach git's revision arguments: any other text could
    // be read as an option.
    if (!valid_oid(base_id) || !valid_oid(head_id)) {
        pending.stop = invalid_ids();
        return;
    }
    // The object reader starts here while the listing runs beside, unless
    // both have started already.
    std::optional<PatchListing> patches;
    if (commits) {
        blobs_.start();
        patches = commits->list(base_id, head_id);
    } else {
        Beside<std::optional<PatchListing>> listed(
            [&] { return PatchListing::run(git_, *scratch_, base_id, head_id); });
        blobs_.start();
        patches = listed.take();
    }
    std::string_view records;
    CheckpointResult<std::string> alone;
    if (patches) {
        records = patches->records();
    } else {
        alone = changed_files(git_, *scratch_, base_id, head_id);
        if (!alone) {
            pending.stop = alone.error();
            return;
        }
        records = *alone;
    }
    pending.stop = read_records(records, pending.result.files);
    read_contents(pending, patches ? &*patches : nullptr);
}

void Comparer::read_contents(Pending& pending, PatchListing* patches) {
    std::vector<FileDiff>& files = pending.result.files;
    auto stop_at = [&](std::size_t file, CheckpointError error) {
        files.resize(file);
        pending.stop = std::move(error);
    };
    // Every side to read, asked for at once, up to the first side whose id
    // could not be passed to git; the replies are then read in the same
    // order, so each failure is met where reading one by one meets it.
    std::vector<std::string> asked;
    for (const FileDiff& file : files) {
        if (has_content(file.old_oid, file.old_mode)) {
            if (!valid_oid(*file.old_oid)) break;
            asked.push_back(*file.old_oid);
        }
        if (has_content(file.new_oid, file.new_mode)) {
            if (!valid_oid(*file.new_oid)) break;
            asked.push_back(*file.new_oid);
        }
    }
    const auto sent = blobs_.ask(asked);

    pending.pairs.assign(files.size(), std::nullopt);
    pending.patched.assign(files.size(), std::nullopt);
    for (std::size_t i = 0; i < files.size(); ++i) {
        FileDiff& file = files[i];
        auto contents = read_sides(file, [&](const std::string&) -> CheckpointResult<std::string> {
            // Nothing could be asked: the first side to read fails.
            if (!sent) return std::unexpected(sent.error());
            return blobs_.next();
        });
        if (!contents) return stop_at(i, contents.error());
        if (!judge_contents(file, (*contents)[0], (*contents)[1])) continue;
        if (patches) {
            pending.patched[i] = patches->take_hunks(file);
            if (pending.patched[i]) continue;
        }
        auto pair = place_pair((*contents)[0], (*contents)[1]);
        if (!pair) return stop_at(i, pair.error());
        pending.pairs[i] = *pair;
    }
}

CheckpointResult<std::size_t> Comparer::place_pair(std::string_view old_content,
                                                   std::string_view new_content) {
    const std::size_t pair = pair_count_;
    if (pair == 1) {
        // A second pair: the lone one moves into the trees.
        in_trees_ = true;
        for (const std::string side : {"old", "new"}) {
            const std::string aside = side + ".lone";
            if (auto moved = scratch_->move(side, aside); !moved)
                return std::unexpected(moved.error());
            if (auto made = scratch_->make_folder(side); !made)
                return std::unexpected(made.error());
            if (auto moved = scratch_->move(aside, side + "/0"); !moved)
                return std::unexpected(moved.error());
        }
    }
    const std::string old_name = in_trees_ ? old_tree_name(pair) : "old";
    if (auto written = scratch_->write_file(old_name, old_content); !written)
        return std::unexpected(written.error());
    const std::string new_name = in_trees_ ? new_tree_name(pair) : "new";
    if (auto written = scratch_->write_file(new_name, new_content); !written)
        return std::unexpected(written.error());
    ++pair_count_;
    return pair;
}

CheckpointResult<std::vector<DiffComparison>> Comparer::finish() {
    // Removed on every way out, before the caller goes on: it may still be
    // waiting for other work.
    struct Removal {
        std::optional<TemporaryDirectory>& scratch;
        ~Removal() { scratch.reset(); }
    } removal{scratch_};
    std::vector<std::size_t> indices;
    for (const Pending& pending : pending_)
        for (const auto& pair : pending.pairs)
            if (pair) indices.push_back(*pair);
    // Every content is read: the reader ends while the line diff runs.
    blobs_.stop();
    std::optional<CheckpointResult<std::string>> lone;
    std::optional<std::vector<std::expected<std::string, GitError>>> parts;
    if (in_trees_)
        parts = tree_diff(git_.deadline, scratch_->path(), indices);
    else if (pair_count_ == 1)
        lone = line_diff_output(git_.deadline, scratch_->path());
    blobs_.finish();

    std::vector<DiffComparison> results;
    std::size_t part = 0;
    for (Pending& pending : pending_) {
        std::size_t line_count = 0;
        for (std::size_t i = 0; i < pending.result.files.size(); ++i) {
            if (auto& patched = pending.patched[i]) {
                // Its own line diff would read the same lines in this order.
                line_count += patched->lines;
                if (line_count > max_comparison_lines)
                    return std::unexpected(CheckpointError(messages::line_limit));
                pending.result.files[i].hunks = std::move(patched->hunks);
                continue;
            }
            const auto& pair = pending.pairs[i];
            if (!pair) continue;
            CheckpointResult<Hunks> hunks;
            if (lone) {
                if (!*lone) return std::unexpected(lone->error());
                hunks = file_hunks(**lone, line_count);
            } else if (parts) {
                const auto& output = (*parts)[part++];
                if (!output) return std::unexpected(from_git_error(output.error()));
                hunks = file_hunks(*output, line_count);
            } else {
                // The run over the trees failed: each pair on its own
                // decides the sentence, as comparing file by file does.
                const std::string folder = pair_folder(*pair);
                if (auto made = scratch_->make_folder(folder); !made)
                    return std::unexpected(made.error());
                if (auto moved = scratch_->move(old_tree_name(*pair), folder + "/old"); !moved)
                    return std::unexpected(moved.error());
                if (auto moved = scratch_->move(new_tree_name(*pair), folder + "/new"); !moved)
                    return std::unexpected(moved.error());
                hunks = pair_diff(git_, *scratch_, *pair, line_count);
            }
            if (!hunks) return std::unexpected(hunks.error());
            pending.result.files[i].hunks = std::move(*hunks);
        }
        if (pending.stop) return std::unexpected(*pending.stop);
        if (auto valid = pending.result.validate(); !valid)
            return std::unexpected(CheckpointError(valid.error()));
        results.push_back(std::move(pending.result));
    }
    return results;
}

CheckpointResult<DiffComparison> comparison_file_by_file(const Git& git, std::string_view base_id,
                                                         std::string_view head_id) {
    if (!valid_oid(base_id) || !valid_oid(head_id)) return std::unexpected(invalid_ids());
    auto scratch = TemporaryDirectory::create();
    if (!scratch) return std::unexpected(scratch.error());
    const auto listing = changed_files(git, *scratch, base_id, head_id);
    if (!listing) return std::unexpected(listing.error());

    DiffComparison result{
        .base_revision = std::string(base_id), .head_revision = std::string(head_id), .files = {}};
    ChangeListing records(*listing);
    std::size_t line_count = 0;
    std::size_t pairs = 0;
    while (records.more()) {
        if (result.files.size() == torvi_tasks::reviews::max_comparison_files)
            return std::unexpected(CheckpointError(messages::too_many_files));
        auto file = records.next();
        if (!file) return std::unexpected(file.error());
        auto contents =
            read_sides(*file, [&](const std::string& id) -> CheckpointResult<std::string> {
                auto output = git.run_with_index({"cat-file", "blob", id}, std::nullopt);
                if (!output) return std::unexpected(from_git_error(output.error()));
                if (output->status != 0)
                    return std::unexpected(CheckpointError(messages::object_unavailable));
                return std::move(output->standard_output);
            });
        if (!contents) return std::unexpected(contents.error());
        if (judge_contents(*file, (*contents)[0], (*contents)[1])) {
            const std::size_t pair = pairs++;
            const std::string folder = pair_folder(pair);
            if (auto made = scratch->make_folder(folder); !made)
                return std::unexpected(made.error());
            if (auto written = scratch->write_file(folder + "/old", (*contents)[0]); !written)
                return std::unexpected(written.error());
            if (auto written = scratch->write_file(folder + "/new", (*contents)[1]); !written)
                return std::unexpected(written.error());
            auto hunks = pair_diff(git, *scratch, pair, line_count);
            if (!hunks) return std::unexpected(hunks.error());
            file->hunks = std::move(*hunks);
        }
        result.files.push_back(std::move(*file));
    }
    if (auto valid = result.validate(); !valid)
        return std::unexpected(CheckpointError(valid.error()));
    return result;
}

CheckpointResult<DiffComparison> comparison(const Git& git, std::string_view base_id,
                                            std::string_view head_id) {
    if (!valid_oid(base_id) || !valid_oid(head_id)) return std::unexpected(invalid_ids());
    auto scratch = TemporaryDirectory::create();
    if (!scratch) return std::unexpected(scratch.error());
    Comparer comparer(git, std::move(*scratch), BlobReader::for_comparisons(git, 1));
    comparer.add(base_id, head_id);
    auto results = comparer.finish();
    if (!results) return std::unexpected(results.error());
    return std::move(results->front());
}

}  // namespace torvi_repositories::checkpoints
