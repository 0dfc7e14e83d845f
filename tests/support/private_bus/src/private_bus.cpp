/*
 * Runs a dbus-daemon and, on request, a gnome-keyring-daemon as child processes, and drives the
 * keyring with blocking D-Bus calls. start must come first, since the keyring needs the bus
 * address and every call uses the connection opened there; locking and unlocking also need a
 * keyring started by start_keyring. The object owns both process ids and the connection, and its
 * destructor releases them. Both daemons write to log files in the directory, which serve for
 * error messages and for counting prompts.
 */
#include "torvi/testing/private_bus.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace torvi::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
// Locking, unlocking and the question whether it is locked all address this one collection.
constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";

// Starts `words` with this process's environment changed by `changes` (an empty value
// removes the variable), standard input from `input` (or /dev/null) and both outputs into
// `log`.
pid_t spawn(const std::vector<std::string>& words, const std::map<std::string, std::string>& changes,
            const std::filesystem::path& log, int input = -1) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        // The part before "=" is compared whole, so a change to DISPLAY leaves WAYLAND_DISPLAY
        // alone. Dropping every changed name first means that the loop below adds it at most once,
        // and not at all for an empty value.
        if (!changes.contains(text.substr(0, text.find('=')))) variables.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (!value.empty()) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers refer to the strings in variables, so the list must be complete before they are
    // taken.
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    // argv needs writable characters and words is const, hence the copy.
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (auto& word : copy) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard input lacks the close-on-exec flag, so a pipe opened with
    // O_CLOEXEC reaches the child there and nowhere else.
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error shares the log opened for standard output, so the order of the two actions
    // matters.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno; callers see -1 for every
    // failure.
    return spawned == 0 ? pid : -1;
}

// Waits until the process is gone, so its name on the bus or its files are no longer in use
// afterwards. Resetting the id makes a second call do nothing, as when the destructor follows
// stop_keyring.
void end(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

std::string text_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The reply of one call to the keyring daemon, or its error's message.
std::expected<GVariant*, std::string> call(GDBusConnection* connection, const char* path,
                                           const char* interface, const char* method,
                                           GVariant* parameters) {
    // NO_AUTO_START keeps the bus from launching a keyring service of its own when nobody owns the
    // name; the call fails instead. Each call waits at most 10 seconds. The caller owns the
    // returned reply and must unref it, while floating parameters are consumed by the call.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, kSecrets, path, interface, method,
                                                  parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  10000, nullptr, &error);
    if (!reply) {
        std::string message = error ? error->message : "no reply";
        if (error) g_error_free(error);
        return std::unexpected(std::string(method) + ": " + message);
    }
    return reply;
}

std::expected<bool, std::string> collection_locked(GDBusConnection* connection) {
    auto reply = call(connection, kCollection, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"));
    if (!reply) return std::unexpected(reply.error());
    GVariant* boxed = nullptr;
    // Unpacking "v" gives a new reference to the inner value, so it is released as well as the
    // reply.
    g_variant_get(*reply, "(v)", &boxed);
    const bool locked = g_variant_get_boolean(boxed);
    g_variant_unref(boxed);
    g_variant_unref(*reply);
    return locked;
}

}  // namespace

std::expected<std::unique_ptr<PrivateBus>, std::string> PrivateBus::start(
    const std::filesystem::path& directory) {
    std::unique_ptr<PrivateBus> bus(new PrivateBus());
    bus->directory_ = directory;
    bus->address_ = "unix:path=" + (directory / "bus").string();
    // With --nofork the spawned process is the daemon itself, so the stored id is the one to
    // signal and reap.
    bus->bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--address=" + bus->address_},
                      {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, directory / "bus.log");
    // From here on each early return destroys the object, and its destructor ends what was already
    // started.
    if (bus->bus_ < 0) return std::unexpected("dbus-daemon could not be started");
    GError* error = nullptr;
    // The socket appears only once the daemon listens, so early attempts are expected to fail. 300
    // pauses of 50 ms add up to 15 seconds.
    for (int i = 0; i < 300 && !bus->connection_; ++i) {
        // GLib wants an empty error for each call; clearing it at the start of a round keeps the
        // last one for the message below.
        if (error) g_clear_error(&error);
        bus->connection_ = g_dbus_connection_new_for_address_sync(
            bus->address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus->connection_) std::this_thread::sleep_for(50ms);
    }
    if (!bus->connection_) {
        std::string message = error ? error->message : "no connection";
        if (error) g_error_free(error);
        return std::unexpected("the private bus does not answer: " + message);
    }
    return bus;
}

// The connection closes while the bus still runs, and the keyring ends before the bus it is
// connected to.
PrivateBus::~PrivateBus() {
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    end(keyring_);
    end(bus_);
}

// The bus and this object's connection stay up, so another service can take the name or
// start_keyring can be called again.
void PrivateBus::stop_keyring() { end(keyring_); }

std::expected<void, std::string> PrivateBus::start_keyring() {
    const auto runtime = directory_ / "keyring-runtime";
    const auto data = directory_ / "keyring-data";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(data);
    // Replaces the folder's permissions with 0700, the mode the XDG rules ask of a runtime
    // directory.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    int password[2];
    // Close-on-exec keeps the write end out of the daemon; if it held one itself, its standard
    // input would never come to an end.
    if (pipe2(password, O_CLOEXEC) != 0) return std::unexpected("no pipe");
    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                     {{"DBUS_SESSION_BUS_ADDRESS", address_},
                      {"XDG_RUNTIME_DIR", runtime.string()},
                      {"XDG_DATA_HOME", data.string()},
                      {"DISPLAY", ""}},
                     directory_ / "keyring.log", password[0]);
    close(password[0]);
    // An empty line: the password that creates the keyring and unlocks it.
    const bool written = write(password[1], "\n", 1) == 1;
    // Closing the last write end lets the daemon see the end of its input after the line feed.
    close(password[1]);
    if (keyring_ < 0 || !written) return std::unexpected("gnome-keyring-daemon could not be started");
    std::string last;
    // Until the daemon owns its name each question returns an error, which counts as not ready
    // yet, just like an answer of locked. The pauses add up to 600 times 50 ms, or 30 seconds, and
    // last keeps the most recent reason.
    for (int i = 0; i < 600; ++i) {
        auto locked = collection_locked(connection_);
        if (locked && !*locked) return {};
        last = locked ? "the keyring stays locked" : locked.error();
        std::this_thread::sleep_for(50ms);
    }
    return std::unexpected("the private keyring did not answer: " + last + "\n" +
                           text_of(directory_ / "keyring.log"));
}

std::expected<void, std::string> PrivateBus::lock_keyring() {
    // Lock takes an array of object paths. The format builds an array with one path, and the comma
    // after it makes the outer brackets a tuple of one element.
    auto reply = call(connection_, kServicePath, "org.freedesktop.Secret.Service", "Lock",
                      g_variant_new_parsed("([%o],)", kCollection));
    if (!reply) return std::unexpected(reply.error());
    g_variant_unref(*reply);
    // A reply to Lock does not by itself prove that the collection is locked, so its state is read
    // back.
    auto locked = collection_locked(connection_);
    if (!locked) return std::unexpected(locked.error());
    if (!*locked) return std::unexpected("the keyring did not lock");
    return {};
}

std::expected<void, std::string> PrivateBus::unlock_keyring() {
    // The daemon's own interface for unlocking with a known password: a plain session of this
    // connection carries the password, the line feed it was created with.
    auto session = call(connection_, kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                        g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!session) return std::unexpected(session.error());
    GVariant* output = nullptr;
    const char* path = nullptr;
    // "&o" lends a pointer into the session reply, so that reply must live until path has been
    // copied into master. The output value is a new reference and is released separately.
    g_variant_get(*session, "(v&o)", &output, &path);
    // A secret is made of its session, the cipher's parameters, the value and a content type. A
    // plain session encrypts nothing, so the parameters are an empty array and the value is the
    // single line feed byte. The floating values pass into master, and master into the call, so
    // none is released here.
    GVariant* master = g_variant_new(
        "(o@ay@ays)", path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "\n", 1, 1), "text/plain");
    auto unlocked = call(connection_, kServicePath,
                         "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                         "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kCollection, master));
    // Both are released before the result is looked at, so the failing path frees them too.
    g_variant_unref(output);
    g_variant_unref(*session);
    if (!unlocked) return std::unexpected(unlocked.error());
    g_variant_unref(*unlocked);
    auto locked = collection_locked(connection_);
    if (!locked) return std::unexpected(locked.error());
    if (*locked) return std::unexpected("the keyring did not unlock");
    return {};
}

// The count comes from the bus's log and covers everything in it, so a test that wants the prompts
// of one step compares the numbers before and after. The search text cannot overlap itself, so
// going on one character further counts each start once.
std::size_t PrivateBus::prompts_started() const {
    const std::string log = text_of(directory_ / "bus.log");
    const std::string needle = "Activating service name='org.gnome.keyring.SystemPrompter'";
    std::size_t count = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
        ++count;
    return count;
}

}  // namespace torvi::testing
