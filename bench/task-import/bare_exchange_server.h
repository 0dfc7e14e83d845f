#pragma once
// A bare loopback server for a benchmark's floor: on each connection it reads the request bytes
// of each planned turn and answers with as many reply bytes, nothing parsed. Connections take
// the plan's entries in turn. Benchmark support: one thread, stopped by the destructor.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "turn_relay.h"

namespace torvi::bench {

// Reads or writes exactly `size` bytes; false when the peer went.
inline bool read_exactly(int fd, char* buffer, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t got = ::read(fd, buffer + done, size - done);
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

inline bool write_exactly(int fd, const char* bytes, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

class BareExchangeServer {
public:
    explicit BareExchangeServer(std::vector<std::vector<Turn>> plan) : plan_(std::move(plan)) {
        std::size_t largest = 0;
        for (const auto& turns : plan_)
            for (const Turn& turn : turns)
                largest = std::max({largest, turn.request, turn.reply});
        buffer_.assign(largest, 'x');
        listener_ = loopback_listener(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~BareExchangeServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    BareExchangeServer(const BareExchangeServer&) = delete;
    BareExchangeServer& operator=(const BareExchangeServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::vector<std::vector<Turn>>& plan() const { return plan_; }

private:
    void serve() {
        std::string scratch(buffer_.size(), '\0');
        for (std::size_t accepted = 0; !stopping_;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            for (const Turn& turn : plan_[accepted++ % plan_.size()])
                if (!read_exactly(connection, scratch.data(), turn.request) ||
                    !write_exactly(connection, buffer_.data(), turn.reply))
                    break;
            ::close(connection);
        }
    }

    std::vector<std::vector<Turn>> plan_;
    std::string buffer_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace torvi::bench
