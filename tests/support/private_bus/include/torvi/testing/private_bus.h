#pragma once
// A D-Bus session bus of the test's own (a `dbus-daemon` child), so that a test can lock the
// keyring or put a stand-in in its place without touching the shared test session. The bus
// starts services without DISPLAY: the keyring's unlock prompt cannot be shown there and ends
// as dismissed, as when the user closes it. The bus and the keyring daemon are children of
// the test, ended with this object. One thread.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

struct _GDBusConnection;

namespace torvi::testing {

class PrivateBus {
  public:
    // Starts the bus with its socket and log in `directory` (which must exist and stay).
    static std::expected<std::unique_ptr<PrivateBus>, std::string> start(
        const std::filesystem::path& directory);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The address to give as DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    // This test's own connection to the bus.
    _GDBusConnection* connection() const { return connection_; }

    // Starts gnome-keyring on the bus with a new keyring whose password is a line feed, and waits
    // (at most 30 seconds) until its default collection answers unlocked.
    std::expected<void, std::string> start_keyring();
    // Ends the keyring daemon, so that a `SecretServiceStandIn` can take its name on the bus.
    void stop_keyring();
    // Locks the default collection, or unlocks it with its password, without any prompt.
    std::expected<void, std::string> lock_keyring();
    std::expected<void, std::string> unlock_keyring();

    // How many times the bus was asked to start the keyring's prompter: once per unlock
    // prompt the keyring tried to show.
    std::size_t prompts_started() const;

  private:
    PrivateBus() = default;

    std::filesystem::path directory_;
    std::string address_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
    _GDBusConnection* connection_ = nullptr;
};

}  // namespace torvi::testing
