/*
 * Serves scripted replies on a Unix socket from one background thread, which handles a connection
 * from accept to close before it takes the next. For each one it reads a request, records it,
 * looks up the answer by operation word and sends it after the scripted delay. The script, the
 * records and the two flags are shared with the test under one mutex; the condition variable
 * announces new requests and the release of silent answers. Destruction sets both flags and writes
 * to a pipe, so that the thread wakes wherever it waits, and joins it before anything it uses is
 * closed.
 */
#include "torvi/testing/bridge_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

namespace torvi::testing {
namespace {

// mkdtemp replaces the X's in place, so it needs a writable copy of the pattern; it creates the
// directory with mode 0700.
std::filesystem::path private_directory(const char* pattern) {
    std::string path = pattern;
    if (::mkdtemp(path.data()) == nullptr) std::abort();
    return path;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A client may hang up before its reply. MSG_NOSIGNAL turns that into a failed send, where
        // SIGPIPE would end the whole test process.
        const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put <= 0) return;
        // A send may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

// The request's bytes up to its line feed or the client's end of input.
std::string receive_line(int fd) {
    std::string bytes;
    char block[4096];
    for (;;) {
        pollfd watched{fd, POLLIN, 0};
        // The five seconds apply to each wait for more bytes, not to the whole request. When they
        // run out, whatever has come is returned and recorded as the request.
        if (::poll(&watched, 1, 5000) <= 0) return bytes;
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got <= 0) return bytes;
        bytes.append(block, static_cast<std::size_t>(got));
        if (bytes.find('\n') != std::string::npos) return bytes;
    }
}

}  // namespace

// The directories are initialized before the paths built from them, which relies on the members'
// declaration order. A failed setup step aborts, since a test could not go on without the socket.
BridgeEngine::BridgeEngine()
    : socket_directory_(private_directory("/tmp/torvi-XXXXXX")),
      credential_directory_(private_directory("/tmp/torvi-credential-XXXXXX")),
      socket_path_(socket_directory_ / "bridge.sock"),
      credential_path_(credential_directory_ / "connection.json"),
      capability_(64, 'c') {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so the copied path stays terminated. It is short, about 30 bytes,
    // and fits sun_path.
    std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.string().size());
    // The mode is set between bind and listen, so no client can connect while the socket still has
    // its default permissions.
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socket_path_.c_str(), 0600) != 0 || ::listen(listener_, 64) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0)
        std::abort();
    {
        // The inner scope closes the file, so its content is on disk before the constructor
        // returns the path to anyone.
        std::ofstream out(credential_path_, std::ios::binary);
        out << nlohmann::json{{"capability", capability_}, {"socket_path", socket_path_.string()}}
                   .dump();
    }
    ::chmod(credential_path_.c_str(), 0600);
    // Started last, because serve uses the listener and the pipe without a lock.
    thread_ = std::thread([this] { serve(); });
}

// Joining waits for the connection in progress, including its scripted delay and the wait for an
// unfinished request.
BridgeEngine::~BridgeEngine() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Frees a thread held in a silent answer, which the pipe alone would not wake.
        released_ = true;
    }
    changed_.notify_all();
    (void)::write(wake_[1], "x", 1);
    // The descriptors may be closed only after this, since the thread polls them until it returns.
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    std::error_code ignored;
    std::filesystem::remove_all(socket_directory_, ignored);
    std::filesystem::remove_all(credential_directory_, ignored);
}

void BridgeEngine::script(const std::string& operation, BridgeAnswer answer) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier answer for the same word. A reply already under way keeps the one it
    // looked up.
    script_[operation] = std::move(answer);
}

void BridgeEngine::release() {
    {
        std::lock_guard lock(mutex_);
        // This is never reset: after one release, later silent answers close their connection
        // without waiting.
        released_ = true;
    }
    changed_.notify_all();
}

std::vector<std::string> BridgeEngine::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool BridgeEngine::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // `count` is the total since construction, not the number of new requests; the result is false
    // when the limit passes first.
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// A request that is not JSON or has no operation text is looked up under the empty word, so it
// normally gets the default answer. The answer is returned as a copy, so the mutex is free while
// the reply is delayed and sent.
BridgeAnswer BridgeEngine::answer_for(const std::string& request) const {
    auto parsed = nlohmann::json::parse(request, nullptr, false);
    std::string operation;
    if (parsed.is_object() && parsed.contains("operation") && parsed["operation"].is_string())
        operation = parsed["operation"].get<std::string>();
    std::lock_guard lock(mutex_);
    auto found = script_.find(operation);
    if (found == script_.end()) return BridgeAnswer::result("null");
    return found->second;
}

void BridgeEngine::serve() {
    for (;;) {
        pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) continue;
        // The byte in the pipe is never read, so it keeps the pipe readable and this check cannot
        // miss it, even if it was written while a connection was being served.
        if (watched[1].revents) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const std::string request = receive_line(fd);
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer goes out, so a client that has its reply can count on
            // finding its request in the records.
            requests_.push_back(request);
        }
        changed_.notify_all();
        const BridgeAnswer answer = answer_for(request);
        std::this_thread::sleep_for(answer.delay);
        switch (answer.kind) {
            case BridgeAnswer::Kind::line:
                send_all(fd, answer.text + "\n");
                break;
            case BridgeAnswer::Kind::without_newline:
                send_all(fd, answer.text);
                break;
            case BridgeAnswer::Kind::sized: {
                // {"ok":true,"result":"xxx…"} of exactly `bytes` bytes.
                const std::string head = R"({"ok":true,"result":")";
                const std::string tail = "\"}";
                std::string line = head;
                // The fixed parts take 21 and 2 bytes, so `bytes` = 100 gives 77 x's. The line
                // feed comes on top.
                line.append(answer.bytes - head.size() - tail.size(), 'x');
                line += tail;
                send_all(fd, line + "\n");
                break;
            }
            case BridgeAnswer::Kind::close:
                break;
            case BridgeAnswer::Kind::silent: {
                std::unique_lock lock(mutex_);
                // The wait gives up the mutex, so the test can still read the records and call
                // release meanwhile.
                changed_.wait(lock, [&] { return released_; });
                break;
            }
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        if (stopping_) return;
    }
}

}  // namespace torvi::testing
