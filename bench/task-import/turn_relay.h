/*
 * Blocking socket helpers and the relay built on them. An acceptor thread gives each client a slot
 * in a mutex-guarded table and starts a pump thread, which connects to the target, copies bytes
 * both ways and counts them into that slot. The port is already listening when the constructor
 * returns, so it can be handed out at once, and the table is read back as a copy. A helper that
 * cannot create, bind or connect its socket aborts the process.
 */
#pragma once
// A TCP relay on 127.0.0.1 in front of a loopback port that records, for every connection it
// carries, the bytes of each request/reply turn (a turn starts when the client sends after the
// server has answered). It tells the benchmark's floor the sizes of the exchanges an operation
// makes. Benchmark support: one relay thread per connection, stopped by the destructor.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace torvi::bench {

// Byte totals, not contents. A reply of zero marks a turn still waiting for its answer, which
// record() relies on.
struct Turn {
    std::size_t request = 0;
    std::size_t reply = 0;
};

inline int loopback_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    return fd;
}

inline sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A listening socket on an ephemeral loopback port, and that port.
inline int loopback_listener(std::uint16_t& port) {
    const int fd = loopback_socket();
    // Port 0 lets the kernel pick a free port, so the address has to be read back with getsockname
    // before the port is known.
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    port = ntohs(address.sin_port);
    return fd;
}

inline int loopback_connect(std::uint16_t port) {
    const int fd = loopback_socket();
    const sockaddr_in address = loopback_address(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    return fd;
}

class TurnRelay {
public:
    explicit TurnRelay(std::uint16_t target) : target_(target) {
        listener_ = loopback_listener(port_);
        // Started last, once the listener and port are set and the members declared after the
        // thread, which it uses, are built.
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~TurnRelay() {
        // Set before the shutdown that wakes a blocked accept4, so the acceptor finds the flag and
        // leaves its loop.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        // Joined ahead of the pumps because the acceptor appends to pumps_.
        acceptor_.join();
        for (auto& pump : pumps_) pump.join();
        ::close(listener_);
    }
    TurnRelay(const TurnRelay&) = delete;
    TurnRelay& operator=(const TurnRelay&) = delete;

    std::uint16_t port() const { return port_; }
    // Per connection carried, in the order accepted, its turns.
    std::vector<std::vector<Turn>> connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    void accept_all() {
        while (!stopping_) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                // The pump gets an index, not a reference, since a later emplace_back may move the
                // outer vector's elements.
                index = connections_.size();
                connections_.emplace_back();
            }
            pumps_.emplace_back([this, client, index] { pump(client, index); });
        }
    }

    void pump(int client, std::size_t index) {
        const int server = loopback_connect(target_);
        char buffer[65536];
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        bool open = true;
        while (open && !stopping_) {
            // The 50 ms limit lets an idle pump notice stopping_, so the destructor's join does
            // not wait for traffic.
            if (::poll(ends, 2, 50) <= 0) continue;
            for (int side = 0; side < 2 && open; ++side) {
                if (!(ends[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t got = ::read(ends[side].fd, buffer, sizeof buffer);
                // End of stream or an error on either side ends both directions.
                if (got <= 0) {
                    open = false;
                    break;
                }
                // Counted before forwarding, so a client that holds its whole reply finds those
                // bytes already in connections().
                record(index, side == 0, static_cast<std::size_t>(got));
                for (ssize_t put = 0; put < got;) {
                    const ssize_t n = ::write(ends[1 - side].fd, buffer + put,
                                              static_cast<std::size_t>(got - put));
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    put += n;
                }
            }
        }
        ::close(client);
        ::close(server);
    }

    void record(std::size_t index, bool from_client, std::size_t bytes) {
        std::lock_guard lock(mutex_);
        auto& turns = connections_[index];
        // Split reads add up within a turn: client 300, client 20, server 500, client 40 gives
        // {320, 500}, then {40, 0}.
        if (from_client && (turns.empty() || turns.back().reply > 0)) turns.emplace_back();
        // Bytes the server sends before the client's first are forwarded but belong to no turn.
        if (turns.empty()) return;
        (from_client ? turns.back().request : turns.back().reply) += bytes;
    }

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
    mutable std::mutex mutex_;
    std::vector<std::vector<Turn>> connections_;
};

}  // namespace torvi::bench
