/*
 * Finds the Git repositories around a folder and describes them. After the root is resolved and
 * checked, one Run seeks the nearest candidate from the root upwards, walks the folders below it
 * breadth first, asks git about the candidates in the order found, adds the last activity and
 * sorts by path. These steps share one deadline, a byte budget for stored paths and the Discovery
 * being built, and they depend on that order. A root that cannot be used is an error; after that,
 * limits and failures leave a partial result instead.
 */
#include "torvi_repositories/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "discovery_outputs.h"
#include "torvi/unicode/utf8.h"
#include "torvi_repositories/git.h"
#include "torvi_repositories/identity.h"
#include "torvi_repositories/remotes.h"
#include "torvi_repositories/sentences.h"

namespace torvi_repositories {
namespace {

using Clock = std::chrono::steady_clock;
namespace sentence = sentences;

constexpr std::size_t max_warnings = 64;

// Each item's work, then its result taken, one item at a time in item order
// until the taking declines: discovery runs on its caller's thread alone.
template <class Work, class Take>
void each_in_order(std::size_t count, Work work, Take take) {
    // An item's work starts only after the previous result was taken, so a declining take also
    // saves the git processes of the items behind it.
    for (std::size_t index = 0; index < count; ++index) {
        auto result = work(index);
        if (!take(index, result)) return;
    }
}

// The combined pattern must match the same keys as these two together, since remotes_and_filters
// and dirty_state fall back to the single ones.
constexpr std::string_view remote_pattern = "^remote\\..*\\.url$";
constexpr std::string_view filter_pattern = "^filter\\..*\\.(clean|smudge|process|required)$";
constexpr std::string_view remote_or_filter_pattern =
    "^(remote\\..*\\.url|filter\\..*\\.(clean|smudge|process|required))$";

constexpr std::array<std::string_view, 8> skipped_names = {
    "out", "dist", "venv", "build", "target", "coverage", "__pycache__", "node_modules"};

// Reaching the deadline exactly counts as passed, so a time budget of zero is spent at once.
bool passed(Clock::time_point deadline) { return Clock::now() >= deadline; }

// The test for a trailing slash matters for the root folder: "/" and "a" give "/a", not "//a".
std::string join(const std::string& parent, std::string_view name) {
    std::string path = parent;
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

// "/a/b" gives "b". A path ending in a slash has no last name and comes back whole, so "/" gives
// "/" and a name is not left empty.
std::string_view last_component(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return path;
    const std::string_view name = path.substr(slash + 1);
    return name.empty() ? path : name;
}

// Whether the folder holds an entry ".git" of any type, examined without
// following links.
bool has_git_entry(const std::string& folder) {
    struct stat info {};
    return ::lstat(join(folder, ".git").c_str(), &info) == 0;
}

// Uses lstat because stat would describe the link's target. inspect_all fails such a candidate
// without starting git on it.
bool is_git_link(const std::string& folder) {
    struct stat info {};
    return ::lstat(join(folder, ".git").c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool is_candidate(const std::string& folder) { return has_git_entry(folder) || looks_bare(folder); }

bool has_entry(const std::string& folder, std::string_view name) {
    struct stat info {};
    return ::lstat(join(folder, name).c_str(), &info) == 0;
}

// Absolute path with links resolved, so two spellings of one folder compare equal as text. Empty
// when the path cannot be resolved, for one because it no longer exists.
std::optional<std::string> canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string result(resolved);
    ::free(resolved);
    return result;
}

// "/a/b" gives "/a", and "/a" gives "/". The parent of "/" is "/" again, so a loop that climbs
// must test for "/" itself or it never ends.
std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return path.substr(0, slash);
}

// Whether git could find a repository from the folder above `top`, where it
// looks for a superproject: some folder from there up holds an entry ".git",
// or entries "HEAD", "objects" and "refs", of any type. Where none does, the
// superproject query answers nothing, after a second git process of its own.
bool may_have_superproject(const std::string& top) {
    // Testing names alone is enough: a wrong yes costs one more query, while a wrong no would hide
    // the parent of a submodule.
    std::string folder = parent_of(top);
    while (true) {
        if (has_entry(folder, ".git") ||
            (has_entry(folder, "HEAD") && has_entry(folder, "objects") && has_entry(folder, "refs")))
            return true;
        if (folder == "/") return false;
        folder = parent_of(folder);
    }
}

// Names are compared whole and by case: "build" is skipped, "Build" and "build2" are walked. A
// name that is not valid UTF-8 is not skipped, even with a leading dot. Of the dot names only
// ".worktrees" is entered.
bool skipped_by_name(std::string_view name) {
    if (!torvi::unicode::is_valid_utf8(name)) return false;
    if (name.starts_with('.')) return name != ".worktrees";
    return std::ranges::find(skipped_names, name) != skipped_names.end();
}

// A location between double quotes: quotes, backslashes and control
// characters escaped, bytes that are not UTF-8 as \x{..}.
std::string quoted_location(std::string_view text) {
    std::string out = "\"";
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t start = position;
        // Relies on decode_next moving `position` past a decoded character and leaving it on a
        // byte it cannot decode; that byte is then escaped and stepped over by hand.
        auto c = torvi::unicode::decode_next(text, position);
        if (!c) {
            constexpr char digits[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(text[position]);
            // The high half of the byte comes first: 0xFF becomes \x{ff}, 0x80 becomes \x{80}.
            out += "\\x{";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
            out += '}';
            ++position;
            continue;
        }
        if (*c == '"') {
            out += "\\\"";
        } else if (*c == '\\') {
            out += "\\\\";
        } else if (*c == '\n') {
            out += "\\n";
        } else if (*c == '\t') {
            out += "\\t";
        } else if (*c == '\r') {
            out += "\\r";
        } else if (torvi::unicode::is_control(*c)) {
            char buffer[16];
            auto [end, ignored] =
                std::to_chars(buffer, buffer + sizeof buffer, static_cast<unsigned>(*c), 16);
            out += "\\u{" + std::string(buffer, end) + "}";
        } else {
            out.append(text.substr(start, position - start));
        }
    }
    return out + "\"";
}

// With root "/w/a", "/w/a/b" becomes "b" and the root itself ".". The slash in the prefix keeps
// "/w/ab" from matching; it stays absolute, as does a repository enclosing the root.
std::string location(const std::string& root, const std::string& path) {
    if (path == root) return ".";
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    if (path.starts_with(prefix)) return path.substr(prefix.size());
    return path;
}

// One run: the discovery being built and the walk's bookkeeping.
class Run {
public:
    // The total time starts here, so the steps of result() all draw on one deadline.
    Run(std::string root, const DiscoveryLimits& limits)
        : limits_(limits), deadline_(Clock::now() + limits.total_time) {
        discovery_.root = std::move(root);
    }

    // Moves the discovery out, so a Run serves for one call. enclosing() must come before walk(),
    // which compares its finds with the first candidate, and both must come before inspect_all(),
    // which reads the finished list.
    Discovery result() && {
        if (!enclosing()) return std::move(discovery_);
        walk();
        inspect_all();
        add_last_activity();
        std::ranges::stable_sort(discovery_.repositories, {}, &Repository::path);
        return std::move(discovery_);
    }

private:
    // `truncated` is set even where warn() drops the sentence as repeated or over the maximum.
    void limit(std::string_view sentence) {
        warn(discovery_, sentence);
        discovery_.truncated = true;
    }

    // The nearest folder from the root upwards that is a repository; false
    // when time ran out first.
    bool enclosing() {
        // Each folder is tested before the clock, so the root is examined even with no time left.
        // Reaching "/" without a find is no failure: the walk below the root still follows.
        std::string folder = discovery_.root;
        while (true) {
            if (is_candidate(folder)) {
                // The size is added first, as the move on the next line leaves the string
                // unspecified.
                bytes_ += folder.size();
                candidates_.push_back(std::move(folder));
                return true;
            }
            if (passed(deadline_)) {
                limit(sentence::time_limit);
                return false;
            }
            if (folder == "/") return true;
            folder = parent_of(folder);
        }
    }

    void walk() {
        const auto left = deadline_ - Clock::now();
        // At least half of the time left is kept for the git queries: with 20 seconds left and a
        // scan time of 30, the walk gets 10. If no time is left, the walk deadline has passed
        // already and the loop below reports it.
        const auto walk_time = std::min(limits_.scan_time, left / 2);
        walk_deadline_ = Clock::now() + walk_time;

        if (bytes_ + discovery_.root.size() > limits_.max_path_bytes) {
            limit(sentence::path_memory_limit);
            return;
        }
        queue_.emplace_back(discovery_.root, 0);
        bytes_ += discovery_.root.size();

        // First in, first out: folders near the root are examined before deeper ones, so a limit
        // that cuts the walk short costs the deepest ones first.
        while (!queue_.empty()) {
            if (passed(walk_deadline_)) {
                limit(sentence::scan_time_limit);
                return;
            }
            auto [folder, level] = std::move(queue_.front());
            queue_.pop_front();
            // The path has left the queue, so its bytes are free again for folders found later; a
            // candidate's bytes are added back below.
            bytes_ -= folder.size();

            const bool bare = looks_bare(folder);
            if (has_git_entry(folder) || bare) {
                // When the root is itself a repository, enclosing() has already listed it and the
                // walk meets it again as its first folder. Comparing with the front is enough to
                // avoid listing it twice.
                if (candidates_.empty() || candidates_.front() != folder) {
                    bytes_ += folder.size();
                    candidates_.push_back(folder);
                }
            }
            // The inside of a bare repository or of a ".git" folder is not searched, but an
            // ordinary repository is, so nested ones are found. Once the folder limit is reached,
            // queued folders are still tested as candidates above, just no longer read.
            if (bare || last_component(folder) == ".git" || folder_limit_) continue;
            read_folder(folder, level);
        }
    }

    void read_folder(const std::string& folder, std::size_t level) {
        // O_NOFOLLOW refuses a folder that was replaced by a link after it was listed. O_CLOEXEC
        // keeps the descriptor out of git processes.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* stream = fd < 0 ? nullptr : ::fdopendir(fd);
        if (stream == nullptr) {
            // On success the stream owns the descriptor and closedir releases it; only when
            // fdopendir fails must it be closed here.
            if (fd >= 0) ::close(fd);
            warn(discovery_, sentence::folder_unreadable);
            return;
        }
        std::vector<std::string> collected;
        while (true) {
            if (passed(walk_deadline_)) {
                limit(sentence::scan_time_limit);
                break;
            }
            // readdir returns null both at the end and on an error. Only errno, cleared before the
            // call, tells them apart.
            errno = 0;
            const dirent* entry = ::readdir(stream);
            if (entry == nullptr) {
                if (errno != 0) warn(discovery_, sentence::entry_unavailable);
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            // Some file systems do not report the type. The entry itself is examined, not a link's
            // target, so a link to a folder becomes DT_REG here and is passed over like other
            // non-folders.
            if (type == DT_UNKNOWN) {
                struct stat info {};
                if (::fstatat(::dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                    warn(discovery_, sentence::entry_unavailable);
                    continue;
                }
                type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
            }
            if (type != DT_DIR || skipped_by_name(name)) continue;
            // Tested after the type and name, so the limit is reported only when a folder is
            // really left out. With a maximum of 2, the root is level 0, folders at level 2 are
            // still examined, and their subfolders are dropped.
            if (level >= limits_.max_depth) {
                limit(sentence::depth_limit);
                continue;
            }
            // `queued_` never goes down, so this limit is final for the run and folder_limit_ ends
            // further reading. The path limit below ends just this folder, since bytes come free
            // as the queue empties.
            if (queued_ >= limits_.max_directories) {
                limit(sentence::directory_limit);
                folder_limit_ = true;
                break;
            }
            std::string path = join(folder, name);
            if (bytes_ + path.size() > limits_.max_path_bytes) {
                limit(sentence::path_memory_limit);
                break;
            }
            bytes_ += path.size();
            ++queued_;
            collected.push_back(std::move(path));
        }
        ::closedir(stream);
        // readdir gives names in no fixed order; sorting makes the walk, and so the order of
        // candidates and warnings, repeatable. After an early break the names already collected
        // are still queued, and their bytes are already counted.
        std::ranges::sort(collected);
        for (std::string& path : collected) queue_.emplace_back(std::move(path), level + 1);
    }

    // What inspecting one candidate gave, and the warnings met on the way,
    // in their order.
    struct Inspected {
        bool late = false;  // the run's deadline had passed before it began
        std::optional<std::string> folder;  // the canonical candidate, unless unavailable
        bool repeated = false;              // already inspected in this run
        // Starts as a failure for items that are never inspected; `take` in inspect_all deals with
        // late, unavailable and repeated ones before it looks here.
        std::expected<Repository, GitError> repository = std::unexpected(GitError::failed);
        std::vector<std::string_view> warnings;
        bool truncated = false;
    };

    // The candidates' folders, unavailable or repeated ones marked, as a loop
    // over the list meets them.
    std::vector<Inspected> resolved_candidates() const {
        std::vector<Inspected> all(candidates_.size());
        std::set<std::string> seen;
        for (std::size_t i = 0; i < candidates_.size(); ++i) {
            all[i].folder = canonical(candidates_[i]);
            // insert() reports false in `second` for a path already present, so the first of
            // several equal candidates is the one inspected.
            if (all[i].folder) all[i].repeated = !seen.insert(*all[i].folder).second;
        }
        return all;
    }

    void inspect_all() {
        std::vector<Inspected> all = resolved_candidates();
        auto work = [&](std::size_t i) {
            // Moves the item out of the list, which works because each index is visited once.
            Inspected item = std::move(all[i]);
            item.late = passed(deadline_);
            if (item.late || !item.folder || item.repeated) return item;
            // A linked ".git" gets the general failure without git being started.
            item.repository = is_git_link(*item.folder) ? std::unexpected(GitError::failed)
                                                        : inspect(*item.folder, item);
            return item;
        };
        auto take = [&](std::size_t, Inspected& item) {
            if (item.late) {
                limit(sentence::time_limit);
                return false;
            }
            // Tested before the unavailable and repeated cases, so with the maximum reached the
            // next candidate of any sort triggers the limit. Its own work has already run by then.
            if (discovery_.repositories.size() >= limits_.max_repositories) {
                limit(sentence::repository_limit);
                return false;
            }
            if (!item.folder) {
                warn(discovery_, sentence::repository_unavailable);
                return true;
            }
            if (item.repeated) return true;
            // Notes are merged even if the inspection then failed, and in candidate order.
            for (std::string_view warning : item.warnings) warn(discovery_, warning);
            if (item.truncated) discovery_.truncated = true;
            if (item.repository) {
                discovery_.repositories.push_back(std::move(*item.repository));
                return true;
            }
            const GitError kind = item.repository.error();
            // The enum value is the index, so inspection_failures must keep its sentences in the
            // order of GitError.
            warn(discovery_, std::string(sentence::inspection_failures[static_cast<int>(kind)]) +
                                 " Location: " +
                                 quoted_location(location(discovery_.root, *item.folder)) + ".");
            // These two kinds mean that a bound cut the answer short; other failures leave a
            // warning alone.
            if (kind == GitError::timed_out || kind == GitError::output_limit)
                discovery_.truncated = true;
            return true;
        };
        each_in_order(all.size(), work, take);
    }

    static std::expected<std::string, GitError> canonical_text(
        std::expected<std::string, GitError> printed) {
        if (!printed) return printed;
        return canonical_output(*printed);
    }

    // The bare answer, the common and own Git directories and the top
    // folder ("" when bare), each as its own command would give it.
    struct Layout {
        bool bare = false;
        std::string common;
        std::string own;
        std::string top;
        // The head commit's line when the combined run printed it.
        std::optional<std::string> head_line;
    };

    // Asks one question per process and returns the first failure. `head_line` stays empty, which
    // tells inspect to query the head itself.
    static std::expected<Layout, GitError> layout_one_by_one(const Git& git,
                                                             const std::string& folder) {
        Layout layout;
        auto bare_answer = git.text({"rev-parse", "--is-bare-repository"});
        if (!bare_answer) return std::unexpected(bare_answer.error());
        layout.bare = *bare_answer == "true";
        auto common =
            canonical_text(git.text({"rev-parse", "--path-format=absolute", "--git-common-dir"}));
        if (!common) return std::unexpected(common.error());
        auto own = canonical_text(git.text({"rev-parse", "--absolute-git-dir"}));
        if (!own) return std::unexpected(own.error());
        layout.common = std::move(*common);
        layout.own = std::move(*own);
        // A bare repository has no top folder to ask for, so the candidate stands in and passes
        // inspect's comparison of `top` with `folder`.
        layout.top = folder;
        if (!layout.bare) {
            auto shown = canonical_text(git.text({"rev-parse", "--show-toplevel"}));
            if (!shown) return std::unexpected(shown.error());
            layout.top = std::move(*shown);
        }
        return layout;
    }

    // One run where its answers allow: not bare, no superproject, no line
    // feed in a path, a head commit. The path format is set last, as it stays
    // set for the queries after it, and the verified head is printed last
    // whatever its place. The superproject is asked for only where a
    // repository lies above (the one-by-one route always asks).
    static std::expected<Layout, GitError> layout_of(const Git& git, const std::string& folder,
                                                     bool& has_superproject) {
        // True means that inspect must still ask for the superproject. It is cleared only once the
        // combined run has answered.
        has_superproject = true;
        std::vector<std::string> query = {"rev-parse", "--is-bare-repository",
                                          "--absolute-git-dir", "--show-toplevel"};
        if (may_have_superproject(folder)) query.emplace_back("--show-superproject-working-tree");
        query.insert(query.end(), {"--path-format=absolute", "--git-common-dir", "--verify",
                                   "--quiet", "HEAD^{commit}"});
        // Five answers are expected even with the superproject option added, because git prints
        // nothing for it where there is none. They are read by place: 0 bare, 1 own directory, 2
        // top folder, 3 common directory, 4 head.
        auto answers = git.answers(query, 5);
        if (!answers) return layout_one_by_one(git, folder);
        auto& each = *answers;
        has_superproject = false;
        Layout layout;
        auto bare_answer = text_output(std::move(each[0]));
        if (!bare_answer) return std::unexpected(bare_answer.error());
        layout.bare = *bare_answer == "true";
        // Taken out of printed order on purpose: the checks run as in layout_one_by_one, so when
        // several answers are bad the same error is returned on both routes.
        auto common = canonical_text(text_output(std::move(each[3])));
        if (!common) return std::unexpected(common.error());
        auto own = canonical_text(text_output(std::move(each[1])));
        if (!own) return std::unexpected(own.error());
        layout.common = std::move(*common);
        layout.own = std::move(*own);
        layout.top = folder;
        if (!layout.bare) {
            auto shown = canonical_text(text_output(std::move(each[2])));
            if (!shown) return std::unexpected(shown.error());
            layout.top = std::move(*shown);
        }
        layout.head_line = std::move(each[4]);
        return layout;
    }

    // Touches nothing of the run but its deadline, and keeps its warnings in
    // `notes`, taken once the candidate's turn comes.
    std::expected<Repository, GitError> inspect(const std::string& folder,
                                                Inspected& notes) const {
        const Git git{.directory = folder, .deadline = deadline_};
        bool may_have_superproject = true;
        auto layout = layout_of(git, folder, may_have_superproject);
        if (!layout) return std::unexpected(layout.error());
        const bool bare = layout->bare;
        const std::string& common = layout->common;
        const std::string& own = layout->own;
        const std::string& top = layout->top;
        // `folder` is canonical, so comparing text is enough. A difference means that git answered
        // for a working tree elsewhere, which must not be listed under this folder.
        if (top != folder) return std::unexpected(GitError::redirected);
        if (!torvi::unicode::is_valid_utf8(top)) return std::unexpected(GitError::invalid_utf8);

        Repository repository;
        // An empty string stands for no superproject, so skipping the query has the same effect as
        // an empty answer.
        std::expected<std::string, GitError> superproject = std::string();
        if (may_have_superproject)
            superproject = git.text({"rev-parse", "--show-superproject-working-tree"});
        if (!superproject) return std::unexpected(superproject.error());
        if (superproject->empty()) {
            // A linked worktree has a Git directory of its own inside the common one, such as
            // "/r/.git/worktrees/w" beside "/r/.git"; in the main working tree both are the same.
            repository.kind = bare ? "bare" : own == common ? "repository" : "worktree";
        } else {
            auto parent = canonical_output(*superproject);
            if (!parent) return std::unexpected(parent.error());
            // Built with the same kind word as worktree_id below, so it can be matched with the
            // parent's entry when that is listed too.
            repository.parent_worktree_id = identity(worktree_kind_word, *parent);
            repository.kind = bare ? "bare" : "submodule";
        }
        // A detached HEAD names no branch, hence the optional answer; only a real failure ends the
        // inspection.
        auto branch = git.optional_text({"symbolic-ref", "--quiet", "--short", "HEAD"});
        if (!branch) return std::unexpected(branch.error());
        // Read where the query on its own would run.
        std::expected<std::optional<std::string>, GitError> head;
        if (layout->head_line) {
            auto line = text_output(std::move(*layout->head_line));
            if (!line) return std::unexpected(line.error());
            head = std::move(*line);
        } else {
            // A repository without commits has no head, so this answer is optional as well.
            head = git.optional_text({"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
        }
        if (!head) return std::unexpected(head.error());
        std::optional<std::vector<ConfigEntry>> filters;
        auto remotes = remotes_and_filters(git, filters);
        if (!remotes) return std::unexpected(remotes.error());

        repository.repository_id = identity(repository_kind_word, common);
        repository.worktree_id = identity(worktree_kind_word, top);
        repository.name = std::string(last_component(top));
        repository.path = top;
        repository.branch = std::move(*branch);
        repository.head = std::move(*head);
        repository.remotes = remotes_from_config(*remotes);
        // Without a working tree there is nothing to compare, so `dirty` keeps its default for a
        // bare repository.
        if (!bare) {
            auto dirty = dirty_state(git, std::move(filters), notes);
            if (!dirty) return std::unexpected(dirty.error());
            repository.dirty = *dirty;
        }
        return repository;
    }

    // The remote URLs, and the content filters for dirty_state, from one run
    // where it gives a clean answer; otherwise the remotes alone, as their
    // own query gives them, and the filters are asked for later.
    static std::expected<std::vector<ConfigEntry>, GitError> remotes_and_filters(
        const Git& git, std::optional<std::vector<ConfigEntry>>& filters) {
        auto both = git.config(remote_or_filter_pattern);
        if (!both) return git.config(remote_pattern);
        auto split = split_remotes_and_filters(std::move(*both));
        filters = std::move(split.filters);
        return std::move(split.remotes);
    }

    // Runs `git status` with every configured content filter neutralised, so
    // that the repository's own filter commands never run.
    static std::expected<bool, GitError> dirty_state(
        const Git& git, std::optional<std::vector<ConfigEntry>> known, Inspected& notes) {
        // An empty list in `known` means that no filters are configured; an empty optional means
        // that they were not read yet and must be queried.
        auto filters = known ? std::expected<std::vector<ConfigEntry>, GitError>(std::move(*known))
                             : git.config(filter_pattern);
        // Without the list the filters could not be overridden, so status is not run at all.
        if (!filters) return std::unexpected(filters.error());
        const std::vector<ConfigEntry> overrides = filter_overrides(*filters);
        if (!overrides.empty()) notes.warnings.push_back(sentence::filters_disabled);

        auto status = git.run_with_config({"status", "--porcelain=v1", "-z",
                                           "--untracked-files=normal", "--ignore-submodules=dirty"},
                                          overrides);
        if (!status) {
            if (status.error() != GitError::output_limit) return std::unexpected(status.error());
            notes.warnings.push_back(sentence::dirty_output_limit);
            notes.truncated = true;
            // Output long enough to exceed the limit already proves that there are changes.
            return true;
        }
        if (status->status != 0) {
            notes.warnings.push_back(sentence::dirty_incomplete);
            // A status that ended in an error counts as dirty, with a warning, rather than losing
            // the whole repository.
            return true;
        }
        // With this format git prints nothing for an unchanged tree, so any output at all means
        // dirty.
        return !status->standard_output.empty();
    }

    struct Activity {
        bool late = false;  // the run's deadline had passed before it began
        std::optional<std::int64_t> at;
        std::optional<std::string> kind;
    };

    // The texts of the head commit's time and of the newest reflog entry, as
    // their two commands print them (nothing for a failed one). One run of
    // the reflog command answers both when the entry it shows is the head
    // commit's; otherwise each command runs on its own.
    static std::pair<std::optional<std::string>, std::optional<std::string>> activity_texts(
        const Git& git, const std::string& head) {
        const std::vector<std::string> reflog = {
            "reflog",     "show",        "-1",           "--no-show-signature", "--no-notes",
            "--no-patch", "--date=unix", "--format=%gD", "HEAD"};
        std::vector<std::string> both = reflog;
        // Index 7 is the --format entry of `reflog`; adding or removing an option before it means
        // changing this number. The three fields, head hash, commit time and reflog selector, are
        // separated by zero bytes.
        both[7] = "--format=%H%x00%ct%x00%gD";
        if (auto text = git.text(both)) {
            if (auto texts = head_reflog_texts(*text, head)) return std::move(*texts);
        }
        // A failing command leaves its text empty instead of failing the repository, so one source
        // can still supply the time.
        std::optional<std::string> commit_text;
        if (auto text = git.text({"log", "-1", "--no-show-signature", "--no-notes", "--no-patch",
                                  "--format=%ct", "HEAD"}))
            commit_text = std::move(*text);
        std::optional<std::string> reflog_text;
        if (auto text = git.text(reflog)) reflog_text = std::move(*text);
        return {std::move(commit_text), std::move(reflog_text)};
    }

    Activity last_activity(const Repository& repository) const {
        Activity activity{.late = passed(deadline_), .at = {}, .kind = {}};
        // Without a head commit no git process is started and both fields stay empty.
        if (activity.late || !repository.head) return activity;
        const Git git{.directory = repository.path, .deadline = deadline_};
        auto [commit_text, reflog_text] = activity_texts(git, *repository.head);
        std::optional<std::int64_t> commit_time;
        if (commit_text) commit_time = signed_decimal(*commit_text);
        std::optional<std::int64_t> reflog_at;
        if (reflog_text) reflog_at = reflog_time(*reflog_text);
        // The reflog wins only when strictly newer: commit 100 and reflog 250 give 250 "reflog",
        // while 100 and 100 give 100 "commit". If just one time could be read, that one is used.
        if (reflog_at && (!commit_time || *commit_time < *reflog_at)) {
            activity.at = reflog_at;
            activity.kind = "reflog";
        } else if (commit_time) {
            activity.at = commit_time;
            activity.kind = "commit";
        }
        return activity;
    }

    void add_last_activity() {
        auto& repositories = discovery_.repositories;
        each_in_order(
            repositories.size(),
            [&](std::size_t i) { return last_activity(repositories[i]); },
            [&](std::size_t i, Activity& activity) {
                // Stops at the first late repository; it and those after it keep their place in
                // the result without an activity.
                if (activity.late) return false;
                repositories[i].last_activity_at = activity.at;
                repositories[i].last_activity_kind = std::move(activity.kind);
                return true;
            });
    }

    // A reference, so the caller's limits must outlive the Run.
    const DiscoveryLimits& limits_;
    const Clock::time_point deadline_;
    // Set at the start of walk(); read_folder depends on it.
    Clock::time_point walk_deadline_;
    Discovery discovery_;
    std::deque<std::pair<std::string, std::size_t>> queue_;
    std::vector<std::string> candidates_;
    // Bytes of the paths held in queue_ and candidates_ and of those read_folder is collecting,
    // compared with max_path_bytes.
    std::size_t bytes_ = 0;
    std::size_t queued_ = 0;
    bool folder_limit_ = false;
};

}  // namespace

// Follows links, unlike has_git_entry, and checks the types. The inside of an ordinary ".git"
// folder fits this shape too.
bool looks_bare(const std::string& folder) {
    struct stat head {}, objects {}, refs {};
    return ::stat(join(folder, "HEAD").c_str(), &head) == 0 && S_ISREG(head.st_mode) &&
           ::stat(join(folder, "objects").c_str(), &objects) == 0 && S_ISDIR(objects.st_mode) &&
           ::stat(join(folder, "refs").c_str(), &refs) == 0 && S_ISDIR(refs.st_mode);
}

// Keeps the first of equal sentences. Past the maximum a new one is dropped silently, so callers
// must not rely on a warning being present.
void warn(Discovery& discovery, std::string_view sentence) {
    if (discovery.warnings.size() >= max_warnings) return;
    if (std::ranges::find(discovery.warnings, sentence) != discovery.warnings.end()) return;
    discovery.warnings.emplace_back(sentence);
}

std::expected<Discovery, DiscoveryError> discover(std::string_view folder) {
    // The temporary limits live until this call returns, which covers the Run that refers to them.
    return discover_with_limits(folder, DiscoveryLimits{});
}

std::expected<Discovery, DiscoveryError> discover_with_limits(std::string_view folder,
                                                              const DiscoveryLimits& limits) {
    // Resolving first gives the later steps an absolute root without links, which parent_of and
    // location need for their work on text.
    auto root = canonical(std::string(folder));
    if (!root) return std::unexpected(DiscoveryError{std::string(sentences::folder_missing)});
    struct stat info {};
    if (::stat(root->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::unexpected(DiscoveryError{std::string(sentences::not_a_folder)});
    // Only the root must be valid UTF-8 here. Folders below may have other names; inspect reports
    // them one by one.
    if (!torvi::unicode::is_valid_utf8(*root))
        return std::unexpected(DiscoveryError{std::string(sentences::folder_not_utf8)});
    return Run(std::move(*root), limits).result();
}

}  // namespace torvi_repositories
