// The page's commands: script messages with reply, and commands that carry a body as a POST to
// the command path; each checked, routed, run on the runtime and answered once on the main
// thread. Main thread, but for the handlers, which run on the runtime, and their replies,
// which come back through `post_to_main`.
#include "desktop_window.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <span>
#include <string_view>
#include <utility>

namespace torvi::platform {

namespace {

// The page's one answer to a command, given from any thread; answers with a fallback when
// dropped unanswered (a handler that threw, a task stopped with the runtime).
class PendingReply {
public:
    PendingReply(std::shared_ptr<DesktopHandle::Shared> shared, std::uint64_t id)
        : shared_(std::move(shared)), id_(id) {}
    PendingReply(PendingReply&& other) noexcept
        : shared_(std::move(other.shared_)), id_(other.id_) {}
    PendingReply& operator=(PendingReply&&) = delete;
    ~PendingReply() {
        if (shared_) answer(CommandResult::failure(command_unfinished));
    }

    void answer(CommandResult result);

private:
    std::shared_ptr<DesktopHandle::Shared> shared_;
    std::uint64_t id_;
};

Task<void> run_command(CommandHandler handler, CommandCall call, PendingReply reply) {
    std::optional<CommandResult> result;
    try {
        auto task = handler(std::move(call));
        result.emplace(co_await std::move(task));
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    reply.answer(result ? std::move(*result) : CommandResult::failure(command_unfinished));
}

// The body of a command's request. Its stream is read on whichever thread the command reads it
// from, and let go on the main thread, which also holds the request that owns its data.
class StreamBody final : public CommandBody {
public:
    explicit StreamBody(GInputStream* stream) : stream_(stream) {}
    StreamBody(const StreamBody&) = delete;
    StreamBody& operator=(const StreamBody&) = delete;
    ~StreamBody() override {
        if (!stream_) return;
        if (g_main_context_is_owner(g_main_context_default())) {
            g_object_unref(stream_);
        } else {
            post_to_main([stream = stream_] { g_object_unref(stream); });
        }
    }

    std::optional<std::size_t> read(std::span<char> into) override {
        if (!stream_ || into.empty()) return 0;
        GError* error = nullptr;
        const gssize count = g_input_stream_read(stream_, into.data(), into.size(), nullptr, &error);
        if (count < 0) {
            if (error) g_error_free(error);
            return std::nullopt;
        }
        return static_cast<std::size_t>(count);
    }

private:
    GInputStream* stream_;  // owned; none for an empty body
};

std::optional<std::string> header(SoupMessageHeaders* headers, std::string_view name) {
    const char* value = headers ? soup_message_headers_get_one(headers, std::string(name).c_str()) : nullptr;
    if (!value) return std::nullopt;
    return std::string(value);
}

// A request of the page to its own origin carries no "Origin"; another origin's names itself.
bool origin_is_asset_origin(const std::optional<std::string>& origin) {
    return !origin || *origin == asset_origin;
}

// A percent-encoded header's UTF-8 text.
std::optional<std::string> decoded_header(SoupMessageHeaders* headers, std::string_view name) {
    const std::optional<std::string> value = header(headers, name);
    if (!value) return std::nullopt;
    char* text = g_uri_unescape_string(value->c_str(), nullptr);
    if (!text) return std::nullopt;
    std::optional<std::string> decoded;
    if (g_utf8_validate(text, -1, nullptr)) decoded.emplace(text);
    g_free(text);
    return decoded;
}

}  // namespace

// Answers a request on the command path that never reaches the caller.
void DesktopApplication::impl::refuse_request(WebKitURISchemeRequest* request, std::string sentence) {
    finish_asset(request, AssetResponse{400,
                                        {{"Content-Type", "text/plain; charset=utf-8"},
                                         {"Cache-Control", "no-store"}},
                                        std::move(sentence)});
}

// A command with its body, posted by the shim. The same checks as a script message's, and
// the sender's: this window's view, a POST from the asset origin (WebKit names no origin on
// a request of the page's own), and the page key, which only the top frame's shim knows.
void DesktopApplication::impl::receive_body_command(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    std::optional<std::string> name = decoded_header(headers, command_name_header);
    std::optional<std::string> arguments = decoded_header(headers, command_arguments_header);
    if (!name || !arguments) return refuse_request(request, "The command could not be read.");
    if (auto refusal = window_rules::name_refusal(*name)) return refuse_request(request, *refusal);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const bool from_page =
        !page_key.empty() && view && webkit_uri_scheme_request_get_web_view(request) == view &&
        page_on_asset_origin() && method && std::string_view(method) == "POST" &&
        origin_is_asset_origin(header(headers, "Origin")) &&
        header(headers, page_key_header) == page_key;
    const auto route = window_rules::route_command(*name, from_page);
    if (route.kind == window_rules::CommandRoute::Kind::refused)
        return refuse_request(request, route.refusal);
    // The layer's own commands have no body.
    if (route.kind != window_rules::CommandRoute::Kind::application)
        return refuse_request(request, "Command " + *name + " not allowed by ACL");
    if (auto refusal = window_rules::arguments_refusal(*arguments))
        return refuse_request(request, *refusal);
    if (!options.commands || !options.runtime)
        return refuse_request(request, "Command " + *name + " not found");
    const std::uint64_t id = next_reply++;
    pending_replies.emplace(id, Reply{nullptr, nullptr, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), *name});
    CommandCall call{std::string(main_window_label), std::move(*name), std::move(*arguments),
                     std::make_shared<StreamBody>(webkit_uri_scheme_request_get_http_body(request))};
    options.runtime->spawn(
        run_command(options.commands, std::move(call), PendingReply(shared, id)));
}

std::optional<std::string> DesktopApplication::impl::string_property(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::optional<std::string> text;
    if (value && jsc_value_is_string(value)) {
        char* utf8 = jsc_value_to_string(value);
        text.emplace(utf8);
        g_free(utf8);
    }
    if (value) g_object_unref(value);
    return text;
}

void DesktopApplication::impl::receive_command(JSCValue* message, WebKitScriptMessageReply* reply) {
    if (!started) {
        g_object_ref(message);
        webkit_script_message_reply_ref(reply);
        hold([this, message, reply](bool answer) {
            if (answer) {
                receive_command(message, reply);
            } else {
                webkit_script_message_reply_return_error_message(reply, command_unfinished);
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(message);
        });
        return;
    }
    std::optional<std::string> name;
    std::optional<std::string> arguments;
    if (jsc_value_is_object(message)) {
        name = string_property(message, "name");
        arguments = string_property(message, "arguments");
    }
    if (!name || !arguments) {
        webkit_script_message_reply_return_error_message(reply, "The command could not be read.");
        return;
    }
    if (auto refusal = window_rules::name_refusal(*name)) {
        webkit_script_message_reply_return_error_message(reply, refusal->c_str());
        return;
    }
    const auto route = window_rules::route_command(*name, page_on_asset_origin());
    switch (route.kind) {
    case window_rules::CommandRoute::Kind::refused:
        webkit_script_message_reply_return_error_message(reply, route.refusal.c_str());
        return;
    case window_rules::CommandRoute::Kind::event_listen:
    case window_rules::CommandRoute::Kind::event_unlisten:
        return_json(reply, jsc_value_get_context(message), "null");
        return;
    case window_rules::CommandRoute::Kind::start_dragging:
        start_dragging();
        return_json(reply, jsc_value_get_context(message), "null");
        return;
    case window_rules::CommandRoute::Kind::application:
        break;
    }
    if (auto refusal = window_rules::arguments_refusal(*arguments)) {
        webkit_script_message_reply_return_error_message(reply, refusal->c_str());
        return;
    }
    if (!options.commands || !options.runtime) {
        const std::string text = "Command " + *name + " not found";
        webkit_script_message_reply_return_error_message(reply, text.c_str());
        return;
    }
    const std::uint64_t id = next_reply++;
    JSCContext* context = jsc_value_get_context(message);
    pending_replies.emplace(
        id, Reply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)),
                  nullptr, *name});
    CommandCall call{std::string(main_window_label), std::move(*name), std::move(*arguments)};
    options.runtime->spawn(
        run_command(options.commands, std::move(call), PendingReply(shared, id)));
}

void DesktopApplication::impl::return_json(WebKitScriptMessageReply* reply, JSCContext* context, const char* json) {
    JSCValue* value = jsc_value_new_string(context, json);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

void DesktopApplication::impl::answer(std::uint64_t id, const CommandResult& result) {
    const auto found = pending_replies.find(id);
    if (found == pending_replies.end()) return;
    Reply pending = std::move(found->second);
    pending_replies.erase(found);
    if (pending.request) {
        if (result.kind() == CommandResult::Kind::value) {
            finish_asset(pending.request,
                         AssetResponse{200,
                                       {{"Content-Type", "application/json"},
                                        {"Cache-Control", "no-store"}},
                                       result.text()});
        } else {
            refuse_request(pending.request, result.kind() == CommandResult::Kind::failure
                                                ? result.text()
                                                : "Command " + pending.name + " not found");
        }
        g_object_unref(pending.request);
        return;
    }
    switch (result.kind()) {
    case CommandResult::Kind::value:
        return_json(pending.reply, pending.context, result.text().c_str());
        break;
    case CommandResult::Kind::failure:
        webkit_script_message_reply_return_error_message(pending.reply, result.text().c_str());
        break;
    case CommandResult::Kind::not_found: {
        const std::string text = "Command " + pending.name + " not found";
        webkit_script_message_reply_return_error_message(pending.reply, text.c_str());
        break;
    }
    }
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
}

void PendingReply::answer(CommandResult result) {
    auto shared = std::move(shared_);
    if (!shared) return;
    post_to_main([shared, id = id_, result = std::move(result)] {
        if (shared->owner) shared->owner->answer(id, result);
    });
}

}  // namespace torvi::platform
