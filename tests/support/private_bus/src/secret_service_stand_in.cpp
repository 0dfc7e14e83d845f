/*
 * Plays a Secret Service on a test's bus with one locked item that never unlocks. start connects,
 * installs a message filter and then claims the well-known name; from there each incoming method
 * call goes through filter to answer, which picks a reply by member name and, for properties, by
 * path. The mode decides whether calls are answered at all and whether a prompt ends in a
 * dismissal.
 */
#include "torvi/testing/secret_service_stand_in.h"

#include <gio/gio.h>

#include <cstring>

namespace torvi::testing {

namespace {

constexpr const char* kItem = "/org/freedesktop/secrets/collection/login/1";
constexpr const char* kPrompt = "/org/freedesktop/secrets/prompt/p1";
constexpr const char* kSession = "/org/freedesktop/secrets/session/s1";

// Takes over the body: a fresh GVariant is floating and the message sinks it, so callers must not
// unref it.
void reply(GDBusConnection* connection, GDBusMessage* call, GVariant* body) {
    GDBusMessage* answer = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(answer, body);
    g_dbus_connection_send_message(connection, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(answer);
}

bool is(const char* text, const char* expected) { return text && std::strcmp(text, expected) == 0; }

// The properties of the service (no collections) or of the locked item.
GVariant* properties(const char* path) {
    GVariantBuilder values;
    g_variant_builder_init(&values, G_VARIANT_TYPE("a{sv}"));
    if (is(path, kItem)) {
        g_variant_builder_add(&values, "{sv}", "Locked", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&values, "{sv}", "Label", g_variant_new_string("Torvi"));
        g_variant_builder_add(&values, "{sv}", "Created", g_variant_new_uint64(0));
        g_variant_builder_add(&values, "{sv}", "Modified", g_variant_new_uint64(0));
        // An empty literal has no type the parser could infer, so the @ prefix states it.
        g_variant_builder_add(&values, "{sv}", "Attributes",
                              g_variant_new_parsed("@a{ss} {}"));
    } else {
        g_variant_builder_add(&values, "{sv}", "Collections", g_variant_new_parsed("@ao []"));
    }
    return g_variant_new("(@a{sv})", g_variant_builder_end(&values));
}

}  // namespace

std::expected<std::unique_ptr<SecretServiceStandIn>, std::string> SecretServiceStandIn::start(
    const std::string& bus_address, Mode mode) {
    // On the heap from the start, because the filter keeps this raw address; moving the unique_ptr
    // to the caller leaves it valid. The early returns below clean up through the destructor.
    std::unique_ptr<SecretServiceStandIn> stand_in(new SecretServiceStandIn());
    stand_in->mode_ = mode;
    GError* error = nullptr;
    stand_in->connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!stand_in->connection_) {
        std::string message = error ? error->message : "no connection";
        if (error) g_error_free(error);
        return std::unexpected("the stand-in cannot reach the bus: " + message);
    }
    // Installed before the name is requested, so the first client that finds the name already
    // meets the filter and not GDBus's own error replies.
    stand_in->filter_id_ = g_dbus_connection_add_filter(
        stand_in->connection_, &SecretServiceStandIn::filter, stand_in.get(), nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        stand_in->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!owned) {
        std::string message = error ? error->message : "no reply";
        if (error) g_error_free(error);
        return std::unexpected("the stand-in cannot own its name: " + message);
    }
    guint32 result = 0;
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
    // 1 means this connection is now the primary owner. With the do-not-queue flag, a name held
    // elsewhere gives another code at once instead of a place in line.
    if (result != 1) return std::unexpected("the Secret Service name is taken");
    return stand_in;
}

SecretServiceStandIn::~SecretServiceStandIn() {
    if (!connection_) return;
    // The filter goes first, since it holds a pointer to this object; closing the connection then
    // makes the bus release the name.
    if (filter_id_) g_dbus_connection_remove_filter(connection_, filter_id_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

GDBusMessage* SecretServiceStandIn::filter(GDBusConnection* connection, GDBusMessage* message,
                                           int incoming, void* self) {
    // Signals, replies and outgoing messages pass through unchanged. Replies must, or the
    // RequestName call in start would never see its answer.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    static_cast<SecretServiceStandIn*>(self)->answer(connection, message);
    // Every call is answered here or never.
    g_object_unref(message);
    return nullptr;
}

void SecretServiceStandIn::answer(GDBusConnection* connection, GDBusMessage* call) {
    ++calls_;
    // The call is counted even when silent; its sender is left to its own timeout.
    if (mode_ == Mode::silent) return;
    const char* method = g_dbus_message_get_member(call);
    const char* path = g_dbus_message_get_path(call);
    if (is(method, "GetAll")) return reply(connection, call, properties(path));
    if (is(method, "OpenSession")) {
        // Only the plain algorithm; a client asking for an encrypted session falls back to it.
        const char* algorithm = nullptr;
        // The string is borrowed from the body, which lives as long as the call. A missing body or
        // another signature leaves algorithm null, and the session is refused like an unknown
        // algorithm.
        GVariant* body = g_dbus_message_get_body(call);
        if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(sv)")))
            g_variant_get_child(body, 0, "&s", &algorithm);
        if (!is(algorithm, "plain")) {
            GDBusMessage* refusal = g_dbus_message_new_method_error_literal(
                call, "org.freedesktop.DBus.Error.NotSupported", "Only plain sessions");
            g_dbus_connection_send_message(connection, refusal, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                           nullptr, nullptr);
            g_object_unref(refusal);
            return;
        }
        return reply(connection, call, g_variant_new("(vo)", g_variant_new_string(""), kSession));
    }
    // The first list holds unlocked items, the second locked ones: the item comes back as locked,
    // which sends the client on to Unlock.
    if (is(method, "SearchItems"))
        return reply(connection, call, g_variant_new_parsed("(@ao [], [%o])", kItem));
    // Nothing is unlocked yet; the prompt path tells the client to call Prompt on it and wait for
    // Completed.
    if (is(method, "Unlock"))
        return reply(connection, call, g_variant_new_parsed("(@ao [], %o)", kPrompt));
    if (is(method, "Prompt")) {
        ++prompts_;
        reply(connection, call, g_variant_new("()"));
        // The signal goes to the caller alone, after the reply, with TRUE for dismissed. Without
        // this mode the reply comes but no Completed follows.
        if (mode_ == Mode::prompt_dismissed)
            g_dbus_connection_emit_signal(connection, g_dbus_message_get_sender(call), kPrompt,
                                          "org.freedesktop.Secret.Prompt", "Completed",
                                          g_variant_new("(bv)", TRUE, g_variant_new_string("")),
                                          nullptr);
        return;
    }
    // Dismiss, and anything else: never answered.
}

}  // namespace torvi::testing
