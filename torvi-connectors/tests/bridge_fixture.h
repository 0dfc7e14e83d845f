#pragma once
// A started bridge server over a real engine: the engine fixture's store and
// fake workspace client, a runtime to run the server task on, connections
// that are bound and linked in the view, and a blocking test client that
// writes raw request bytes to the socket and reads everything until the
// server closes.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "engine_fixture.h"
#include "torvi/platform/runtime.h"
#include "torvi_connectors/inner.h"

namespace torvi_connectors::testing {

inline constexpr const char* kTask = "5a1e0c3b-2d4f-4b6a-8c9e-0f1a2b3c4d5e";
inline constexpr const char* kGroup = "7c2d4e6f-8a0b-4c1d-9e2f-3a4b5c6d7e8f";
inline constexpr const char* kSession = "1b2c3d4e-5f6a-4b7c-8d9e-0a1b2c3d4e5f";
inline constexpr const char* kBinding = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f";
inline constexpr const char* kConnection = "c0ffee00-0000-4000-8000-000000000001";
inline constexpr const char* kDelivery = "d0000000-0000-4000-8000-000000000001";
inline constexpr const char* kFeedback = "f0000000-0000-4000-8000-000000000001";

inline std::string capability_of(char c) {
    return std::string(64, c);
}

// One connected client socket; closed when it goes.
class Client {
  public:
    explicit Client(const fs::path& socket_path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket_path.c_str(), socket_path.string().size());
        connected_ =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (put <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(put));
        }
        return true;
    }
    void end_input() { ::shutdown(fd_, SHUT_WR); }

    // Everything until the server closes; nullopt when it has not within
    // the limit.
    std::optional<std::string> receive_all(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string bytes;
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd watched{fd_, POLLIN, 0};
            if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
            char block[8192];
            const ssize_t got = ::read(fd_, block, sizeof block);
            if (got < 0 && errno == ECONNRESET) return bytes;
            if (got <= 0) return bytes;
            bytes.append(block, static_cast<std::size_t>(got));
        }
    }

    // True when the server has closed its end (end of input waits).
    bool closed_by_server() {
        pollfd watched{fd_, POLLIN, 0};
        if (::poll(&watched, 1, 0) <= 0) return false;
        char byte = 0;
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

inline std::string request_line(std::string_view capability, std::string_view operation,
                                std::string_view payload) {
    std::string line = R"({"capability":")";
    line += capability;
    line += R"(","operation":")";
    line += operation;
    line += R"(","payload":)";
    line += payload;
    line += "}\n";
    return line;
}

class BridgeTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        tree_ = root_ / "tree";
        fs::create_directories(tree_ / ".git");
        tree_ = fs::canonical(tree_);
    }
    void TearDown() override {
        if (engine_) stop();
        engine_.reset();
        EngineTest::TearDown();
    }

    // A task connection, bound at generation 3, whose session runs in `tree_`.
    Record bound_record(const std::string& id = kConnection, char capability = 'a') const {
        Record record = torvi::testing::task_record(id, kTask, kNow - 10, tree_.string());
        record.capability = capability_of(capability);
        record.provider_session = "agent-session";
        record.view.provider_session_id = "agent-session";
        record.binding_id = kBinding;
        record.expected_generation = 2;
        record.expires = kNow + 86'000;
        record.view.session_id = kSession;
        record.view.binding_generation = 3;
        return record;
    }

    // The view in which `bound_record` is linked, with one current delivery.
    torvi::testing::ViewBuilder linked_view(const std::string& body = "Please look at the retry path.") const {
        using namespace torvi::testing;
        auto feedback = rows::feedback(kFeedback, kTask, 2);
        feedback["body"] = body;
        ViewBuilder view;
        view.task(rows::task(kTask, kUserId))
            .session(rows::session(kSession, kDeviceId, "claude_code", {kWorktreeId}))
            .binding(rows::binding(kBinding, kTask, kSession, 3, {kWorktreeId}))
            .delivery(rows::delivery(kDelivery, kSession, kBinding, 3, kDeviceId, "queued",
                                     kFeedback, 2))
            .feedback(feedback);
        return view;
    }

    // Seeds the records, publishes the view and opens the engine.
    void open_with(const std::vector<Record>& records, const torvi_client::ClientView& view) {
        seed(records);
        client_->set_view(view);
        auto engine = open();
        ASSERT_TRUE(engine) << engine.error();
        engine_.emplace(std::move(*engine));
    }

    ConnectorResult<void> start() {
        return runtime_.block_on(start_in_task(*engine_));
    }
    void stop() { runtime_.block_on(engine_->stop()); }

    static torvi::platform::Task<ConnectorResult<void>> start_in_task(Engine engine) {
        co_return engine.start();
    }

    // One whole exchange: the bytes sent, then everything until the close.
    std::string exchange(std::string_view bytes) {
        Client client(engine_->socket_path());
        EXPECT_TRUE(client.connected());
        EXPECT_TRUE(client.send(bytes));
        auto reply = client.receive_all();
        EXPECT_TRUE(reply) << "no close";
        return reply.value_or("");
    }

    // The quick operation answered directly, as its reply text.
    std::string handled(std::string_view capability, std::string_view operation,
                        std::string_view payload) {
        auto request = read_request_line(request_line(capability, operation, payload));
        EXPECT_TRUE(request);
        if (!request) return {};
        return reply_text(engine_->handle(*request));
    }

    fs::path tree_;
    torvi::platform::Runtime runtime_;
    std::optional<Engine> engine_;
};

}  // namespace torvi_connectors::testing
