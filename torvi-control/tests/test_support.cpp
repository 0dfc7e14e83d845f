/*
 * Builds files, directories and Unix sockets with exact permission bits for tests, and reads
 * contents and modes back. The creating helpers set the mode in a separate step, since the umask
 * would clear bits from a creation mode. System call failures throw, except in read_file.
 */
#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace torvi_control::testing {

void make_directory(const std::string& path, mode_t mode) {
    // Under umask 022, mkdir alone would turn 0777 into 0755. An existing path fails here and
    // keeps its mode.
    if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("mkdir failed: " + path);
}

void write_file(const std::string& path, std::string_view content, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open failed: " + path);
    FileHandle file(fd);
    // A short write counts as failure; there is no retry.
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        ::fchmod(fd, mode) != 0)
        throw std::runtime_error("write failed: " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that can't be opened yields an empty string.
    out << in.rdbuf();
    return out.str();
}

mode_t mode_of(const std::string& path) {
    struct stat metadata {};
    // lstat reports a symlink itself, not its target.
    if (::lstat(path.c_str(), &metadata) != 0) throw std::runtime_error("lstat failed: " + path);
    // Drops the file type: 0100640 becomes 0640.
    return metadata.st_mode & 07777;
}

FileHandle listen_at(const std::string& path, mode_t mode, int backlog) {
    FileHandle listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // bind creates the socket file, so chmod must follow it; an existing path makes bind fail.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), backlog) != 0 || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("listen failed: " + path);
    return listener;
}

}  // namespace torvi_control::testing
