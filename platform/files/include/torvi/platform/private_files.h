// Private storage on the local file system: directories only the user can
// enter, files only the user can read, replaced atomically and durably, and
// bounded reads that refuse anything but a regular file before reading.
// Every call blocks on the file system: run them on blocking worker threads.
// The calls keep no state and may run on several threads at once; two writers
// of one target never share a temporary file, and the last rename wins.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "torvi/platform/file_handle.h"

namespace torvi::platform {

// What went wrong; callers turn it into their own sentence.
enum class FileError {
    not_found,       // the path (or its directory) does not exist
    wrong_type,      // the node exists but is not of the expected type
    not_private,     // another owner, group or other access, or a symbolic link
    too_large,       // more bytes than the caller's limit
    create_failed,   // a directory could not be created
    protect_failed,  // the permission bits could not be set
    write_failed,    // creating, writing, syncing or renaming the file failed
    open_failed,     // the file exists but could not be opened
    inspect_failed,  // the opened file's metadata could not be read
    read_failed,     // reading the opened file failed
};

enum class NodeType { directory, regular_file, socket };

// What to do with a private directory that already exists.
enum class ExistingDirectory {
    tighten,  // set its mode to 0700
    keep,     // leave its mode; group or other bits then fail the check
};

// Creates the directory with every missing parent (parents get mode 0755 less
// the umask, the directory itself 0700), sets the directory's mode to 0700
// (see ExistingDirectory), and then checks that the path itself is a
// directory, not a symbolic link, owned by the effective user and granting
// nothing to group or others. Errors: create_failed, protect_failed,
// wrong_type, not_private.
std::expected<void, FileError> make_private_directory(
    const std::filesystem::path& directory,
    ExistingDirectory existing = ExistingDirectory::tighten);

// What to do with a private file that does not exist.
enum class MissingFile {
    create,  // create it empty
    skip,    // leave it missing
};

// Makes the regular file at `path` private before a library that creates its files by path
// with its own mode opens it (SQLite: 0644 less the umask, and its journals after the
// database's mode): a missing file is created empty with mode exactly 0600 whatever the umask
// (or left missing), and an existing one of the effective user gets mode 0600. A final
// symbolic link is never followed. Errors: wrong_type, not_private (a link, another owner),
// create_failed, protect_failed.
std::expected<void, FileError> make_private_file(const std::filesystem::path& path,
                                                 MissingFile missing = MissingFile::create);

// Refuses when the path or any of its ancestors, examined without following
// links, is a symbolic link (not_private). Components that do not exist or
// cannot be examined are passed over.
std::expected<void, FileError> no_symbolic_link_on_path(const std::filesystem::path& path);

// A node that passed check_private_node, held open (O_PATH) for as long as
// this object lives. What follows the check acts on this node, never on the
// path again: by then the path may name another node (a link put in its
// place, another user's file). Move-only; closes its descriptor. PrivateDirectory
// (torvi/platform/private_directory.h) is the same check for a directory that
// files are then opened in.
class PrivateNode {
public:
    PrivateNode(FileHandle handle, NodeType type, mode_t permissions)
        : handle_(std::move(handle)), type_(type), permissions_(permissions) {}

    int descriptor() const { return handle_.get(); }
    NodeType type() const { return type_; }
    // The node's permission bits (07777) as the check read them from the held descriptor.
    mode_t permissions() const { return permissions_; }

private:
    FileHandle handle_;
    NodeType type_;
    mode_t permissions_;
};

// Opens the node component by component from the root (or the working
// directory for a relative path), never following a symbolic link, and
// checks on the opened node that it has the expected type, is owned by the
// effective user and grants nothing to group or others. The result is that
// node, held open. Errors: not_found, wrong_type, not_private (also a
// symbolic link anywhere on the path), read_failed (it cannot be examined).
std::expected<PrivateNode, FileError> check_private_node(const std::filesystem::path& path,
                                                         NodeType expected);

// Replaces `target` with a file of mode 0600 holding `bytes`: writes a new
// temporary file beside it (its name: the target's with the extension
// replaced by a random UUID and ".tmp"), syncs it, renames it over the target
// and syncs the directory, so that after a power cut the target holds either
// the old or the new bytes. On failure the temporary file is removed; the
// target is unchanged unless only the final directory sync failed.
// Error: write_failed.
std::expected<void, FileError> write_private_file(const std::filesystem::path& target,
                                                  std::string_view bytes);

// The temporary file that write_private_file uses for `target` and the given
// UUID text: "connection.json" becomes "connection.<uuid>.tmp", "name" becomes
// "name.<uuid>.tmp", in the target's directory.
std::filesystem::path private_temporary_path(const std::filesystem::path& target,
                                             std::string_view uuid_text);

enum class FinalLink { follow, refuse };

// Reads a whole regular file of at most `max_bytes` bytes. The file is opened
// non-blocking and without becoming a controlling terminal, and anything but a
// regular file (a FIFO, a device, a directory) is refused before a byte is
// read, so the call never waits for a writer. Errors: not_found, wrong_type
// (also a final symbolic link with FinalLink::refuse), too_large, read_failed.
std::expected<std::string, FileError> read_bounded_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes,
                                                        FinalLink final_link = FinalLink::follow);

// The same bounded read of a checked private regular file, from the node
// itself rather than its path. Errors: wrong_type (not a regular file),
// too_large, open_failed, inspect_failed, read_failed.
std::expected<std::string, FileError> read_bounded_file(const PrivateNode& node,
                                                        std::size_t max_bytes);

}  // namespace torvi::platform
