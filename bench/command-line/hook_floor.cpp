// The floor of a hook: read the event line, make one exchange with the bridge socket and print
// {}. No checks and none of our code: what any hook costs on this machine. Standard input is
// read with read(2), as the hook reads it: std::cin would initialise the standard streams and
// their locale, which the hook never loads.
// Usage: bench-hook-floor SOCKET CAPABILITY < event.json
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string event;
    char input[4096];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, input, sizeof input);
        if (got <= 0) break;
        const auto* end = static_cast<const char*>(std::memchr(input, '\n', static_cast<std::size_t>(got)));
        event.append(input, end ? static_cast<std::size_t>(end - input) : static_cast<std::size_t>(got));
        if (end) break;
    }
    const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    if (::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fputs("{}\n", stdout);
        return 0;
    }
    const std::string line = std::string(R"({"capability":")") + argv[2] +
                             R"(","operation":"observe_hook","payload":{"cwd":"/w",)"
                             R"("event":"UserPromptSubmit","session_id":"s"}})"
                             "\n";
    (void)!::write(connection, line.data(), line.size());
    char reply[4096];
    while (::read(connection, reply, sizeof reply) > 0) {
    }
    ::close(connection);
    std::fputs("{}\n", stdout);
    return 0;
}
