// Skips the runner's fixed options up to and including "-C FOLDER", then
// performs the remaining words in order:
//   args          every argument, each followed by a zero byte, then exit 0
//   env           every environment entry, each followed by a zero byte
//   fds           the open descriptors, space-separated
//   print TEXT    TEXT unchanged on standard output
//   out N | err N N bytes "x" on standard output or standard error
//   exit N        exit with code N
//   signal N      end by signal N
//   sleep         sleep until killed
//   grandchild F  start a process that writes its id to F and sleeps holding
//                 both output pipes, then exit 0
// Any other first word (a real Git command) is answered from the environment:
// the bytes of the file FAKE_GIT_REPLY on standard output, then exit code
// FAKE_GIT_EXIT (default 0); when FAKE_GIT_ARGUMENTS names a file, it is
// replaced by the command's words, each followed by a zero byte.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace {

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote <= 0) std::exit(120);
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

void write_filler(int fd, unsigned long count) {
    const std::string block(65536, 'x');
    while (count > 0) {
        const unsigned long now = count < block.size() ? count : block.size();
        write_all(fd, std::string_view(block).substr(0, now));
        count -= now;
    }
}

void list_descriptors() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) std::exit(121);
    std::string listed;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) == ::dirfd(folder)) continue;
        if (!listed.empty()) listed += ' ';
        listed += entry->d_name;
    }
    ::closedir(folder);
    write_all(1, listed);
}

[[noreturn]] void sleep_forever() {
    while (true) ::pause();
}

void record_arguments(int argc, char** argv, int first) {
    const char* file = std::getenv("FAKE_GIT_ARGUMENTS");
    if (file == nullptr) return;
    FILE* out = std::fopen(file, "wb");
    if (out == nullptr) std::exit(127);
    for (int i = first; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, out);
    std::fclose(out);
}

int reply() {
    if (const char* file = std::getenv("FAKE_GIT_REPLY")) {
        FILE* in = std::fopen(file, "rb");
        if (in == nullptr) return 126;
        char buffer[8192];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0)
            write_all(1, std::string_view(buffer, got));
        std::fclose(in);
    }
    const char* code = std::getenv("FAKE_GIT_EXIT");
    return code == nullptr ? 0 : std::atoi(code);
}

}  // namespace

int main(int argc, char** argv) {
    int at = 1;
    while (at < argc && std::strcmp(argv[at], "-C") != 0) ++at;
    at += 2;
    const int first = at;
    for (; at < argc; ++at) {
        const std::string_view word = argv[at];
        const char* value = at + 1 < argc ? argv[at + 1] : "";
        if (word == "args") {
            for (int i = 1; i < argc; ++i)
                write_all(1, std::string_view(argv[i], std::strlen(argv[i]) + 1));
            return 0;
        } else if (word == "env") {
            for (char** entry = environ; *entry != nullptr; ++entry)
                write_all(1, std::string_view(*entry, std::strlen(*entry) + 1));
        } else if (word == "fds") {
            list_descriptors();
        } else if (word == "print") {
            write_all(1, value);
            ++at;
        } else if (word == "out" || word == "err") {
            write_filler(word == "out" ? 1 : 2, std::strtoul(value, nullptr, 10));
            ++at;
        } else if (word == "exit") {
            return std::atoi(value);
        } else if (word == "signal") {
            const int number = std::atoi(value);
            ::signal(number, SIG_DFL);
            ::raise(number);
            return 122;
        } else if (word == "sleep") {
            sleep_forever();
        } else if (word == "grandchild") {
            const pid_t pid = ::fork();
            if (pid < 0) return 123;
            if (pid == 0) {
                FILE* file = std::fopen(value, "w");
                if (file == nullptr) ::_exit(124);
                std::fprintf(file, "%d\n", static_cast<int>(::getpid()));
                std::fclose(file);
                sleep_forever();
            }
            return 0;
        } else if (at == first) {
            record_arguments(argc, argv, first);
            return reply();
        } else {
            return 125;
        }
    }
    return 0;
}
