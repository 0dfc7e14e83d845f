/*
 * Carries one request and its reply over a fresh non-blocking TCP socket on loopback, with poll
 * doing the waiting. Connecting, sending and receiving share one end time, so a slow connect
 * leaves less for the reply. Socket errors and timeouts come back as text in the unexpected value,
 * while an HTTP error status is an ordinary reply for the caller to judge. The port finder stands
 * apart: it lets the kernel choose a port and reports the number.
 */
#include "http_exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torvi::testing {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Held at 0 once the time is up, because poll takes a negative timeout as "wait for ever".
int remaining_ms(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// True also when poll reports an error or a hangup; the socket call that follows then tells which.
// A signal restarts the wait with only the time that is left.
bool wait_for(int fd, short events, Clock::time_point end) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = poll(&entry, 1, remaining_ms(end));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Decodes a chunked body; the input is the whole body as received.
std::string unchunk(const std::string& body) {
    std::string out;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t line_end = body.find("\r\n", at);
        if (line_end == std::string::npos) break;
        const std::size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
        if (size == 0) break;
        out.append(body, line_end + 2, size);
        // Skips the size line, the data and the line end after it. For "5\r\nhello\r\n0\r\n\r\n",
        // line_end is 1 and size 5, so the next chunk is read at 1 + 2 + 5 + 2 = 10, where the
        // size 0 ends the loop.
        at = line_end + 2 + size + 2;
    }
    return out;
}

}  // namespace

std::expected<HttpReply, std::string> http_exchange(int port, const std::string& method,
                                                    const std::string& target,
                                                    const std::string& body,
                                                    std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    // Closes the socket on each of the returns below.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};

    const sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A non-blocking connect usually reports EINPROGRESS. The socket turns writable when the
        // attempt is over, failed or not, so the outcome has to be read from SO_ERROR.
        if (errno != EINPROGRESS) return std::unexpected(std::string("connect: ") + std::strerror(errno));
        if (!wait_for(fd, POLLOUT, end)) return std::unexpected("connect timed out");
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return std::unexpected(std::string("connect: ") + std::strerror(error));
    }

    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) +
                          "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE could end the test process.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_for(fd, POLLOUT, end)) return std::unexpected("send timed out");
        } else {
            return std::unexpected(std::string("send: ") + std::strerror(errno));
        }
    }

    std::string response;
    std::size_t header_end = std::string::npos;
    std::size_t content_length = std::string::npos;
    bool chunked = false;
    for (;;) {
        // A reply of known length ends here without waiting for the server to close: with
        // header_end 100 and a length of 20 that is at 124 bytes. Other replies run until recv
        // gives 0, which "Connection: close" asks for.
        if (header_end != std::string::npos && content_length != std::string::npos &&
            response.size() >= header_end + 4 + content_length) {
            break;
        }
        if (!wait_for(fd, POLLIN, end)) return std::unexpected("the reply timed out");
        char buffer[16384];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) return std::unexpected(std::string("recv: ") + std::strerror(errno));
        if (n == 0) break;
        response.append(buffer, static_cast<std::size_t>(n));
        // Searches the whole response, as the blank line may be split between two reads. The
        // headers are parsed once, when it is first found.
        if (header_end == std::string::npos && (header_end = response.find("\r\n\r\n")) != std::string::npos) {
            std::string headers = response.substr(0, header_end);
            for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (const auto at = headers.find("content-length:"); at != std::string::npos) {
                content_length = std::stoul(headers.substr(at + 15));
            }
            chunked = headers.find("transfer-encoding: chunked") != std::string::npos;
        }
    }
    if (header_end == std::string::npos || !response.starts_with("HTTP/1.")) {
        return std::unexpected("no HTTP reply");
    }
    HttpReply reply;
    reply.status = std::stoi(response.substr(response.find(' ') + 1, 3));
    reply.body = response.substr(header_end + 4);
    if (content_length != std::string::npos) reply.body.resize(std::min(reply.body.size(), content_length));
    if (chunked) reply.body = unchunk(reply.body);
    return reply;
}

std::expected<int, std::string> free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("socket failed");
    // Port 0 makes bind pick a free port, and getsockname then reads the number back.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    close(fd);
    if (!bound) return std::unexpected("no free loopback port");
    return ntohs(address.sin_port);
}

}  // namespace torvi::testing
