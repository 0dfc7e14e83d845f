#pragma once
// A stand-in Secret Service: it owns "org.freedesktop.secrets" on a bus (a `PrivateBus`) and
// answers from GDBus's own thread, with no main loop. `silent` answers nothing at all, as a
// hung keyring daemon; `prompt_stays_open` lists the one item asked for as locked and opens an
// unlock prompt that never completes and whose dismissal is never answered, as a prompt the
// user leaves on screen; `prompt_dismissed` completes that prompt as dismissed at once, with
// no result. Thread-safe counters.

#include <atomic>
#include <expected>
#include <memory>
#include <string>

struct _GDBusConnection;
struct _GDBusMessage;

namespace torvi::testing {

class SecretServiceStandIn {
  public:
    enum class Mode { silent, prompt_stays_open, prompt_dismissed };

    static std::expected<std::unique_ptr<SecretServiceStandIn>, std::string> start(
        const std::string& bus_address, Mode mode);
    ~SecretServiceStandIn();
    SecretServiceStandIn(const SecretServiceStandIn&) = delete;
    SecretServiceStandIn& operator=(const SecretServiceStandIn&) = delete;

    // Method calls received so far, and unlock prompts shown.
    std::size_t calls() const { return calls_.load(); }
    std::size_t prompts() const { return prompts_.load(); }

  private:
    SecretServiceStandIn() = default;
    static _GDBusMessage* filter(_GDBusConnection* connection, _GDBusMessage* message,
                                 int incoming, void* self);
    void answer(_GDBusConnection* connection, _GDBusMessage* call);

    Mode mode_ = Mode::silent;
    _GDBusConnection* connection_ = nullptr;
    unsigned filter_id_ = 0;
    std::atomic<std::size_t> calls_ = 0;
    std::atomic<std::size_t> prompts_ = 0;
};

}  // namespace torvi::testing
