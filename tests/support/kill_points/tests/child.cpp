// torvi-kill-points-child PORT PATH: passes the kill point "child.before", sends one GET of
// PATH to 127.0.0.1:PORT, waits for the connection to end, passes "child.after" and exits 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "torvi/platform/kill_point.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    torvi::platform::kill_point("child.before");
    const int socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_fd < 0 ||
        ::connect(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return 3;
    const std::string request = std::string("GET ") + argv[2] +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(socket_fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return 4;
    char buffer[4096];
    while (::read(socket_fd, buffer, sizeof buffer) > 0) {
    }
    ::close(socket_fd);
    torvi::platform::kill_point("child.after");
    return 0;
}
