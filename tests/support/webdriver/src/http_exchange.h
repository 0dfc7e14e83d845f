#pragma once
// One HTTP/1.1 exchange with a server on 127.0.0.1, bounded by a deadline. One thread.

#include <chrono>
#include <expected>
#include <string>

namespace torvi::testing {

struct HttpReply {
    int status = 0;
    std::string body;
};

std::expected<HttpReply, std::string> http_exchange(int port, const std::string& method,
                                                    const std::string& target,
                                                    const std::string& body,
                                                    std::chrono::milliseconds deadline);

// A loopback port that was free a moment ago.
std::expected<int, std::string> free_loopback_port();

}  // namespace torvi::testing
