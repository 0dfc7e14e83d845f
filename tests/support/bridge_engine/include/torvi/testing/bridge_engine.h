#pragma once
// A stand-in for the connector engine's bridge socket: "bridge.sock" (0600)
// in a new 0700 directory under /tmp, a credential file naming it (0600 in
// its own 0700 directory), and a thread that takes one connection at a time,
// records the request's raw bytes and answers by the request's operation
// word from a script. Construction and the script: the test's thread; the
// records may be read from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvi::testing {

// How the stand-in answers one operation word.
struct BridgeAnswer {
    enum class Kind {
        line,             // `text` and a line feed
        without_newline,  // `text`, then the connection is closed
        sized,            // a reply line of exactly `bytes` bytes before its line feed
        close,            // closed without a reply
        silent,           // nothing until `release`, then closed
    };
    Kind kind = Kind::line;
    std::string text;
    std::size_t bytes = 0;
    std::chrono::milliseconds delay{0};  // before answering

    static BridgeAnswer line(std::string text) { return {Kind::line, std::move(text), 0, {}}; }
    static BridgeAnswer result(const std::string& json) {
        return line(R"({"ok":true,"result":)" + json + "}");
    }
};

class BridgeEngine {
  public:
    // Every word not scripted answers {"ok":true,"result":null}.
    BridgeEngine();
    ~BridgeEngine();
    BridgeEngine(const BridgeEngine&) = delete;
    BridgeEngine& operator=(const BridgeEngine&) = delete;

    void script(const std::string& operation, BridgeAnswer answer);
    // Ends every silent answer.
    void release();

    const std::filesystem::path& socket_path() const { return socket_path_; }
    const std::filesystem::path& credential_path() const { return credential_path_; }
    const std::string& capability() const { return capability_; }

    // The raw bytes of every request so far, oldest first.
    std::vector<std::string> requests() const;
    // Waits (at most `limit`) until `count` requests have come.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    void serve();
    BridgeAnswer answer_for(const std::string& request) const;

    std::filesystem::path socket_directory_;
    std::filesystem::path credential_directory_;
    std::filesystem::path socket_path_;
    std::filesystem::path credential_path_;
    std::string capability_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, BridgeAnswer> script_;
    std::vector<std::string> requests_;
    bool released_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace torvi::testing
