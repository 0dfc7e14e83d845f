// The asset origin: each request answered by the caller's resolver on a blocking worker, its
// answer finished on the main thread; the command path goes to the body commands. Main thread,
// but for the resolver.
#include "desktop_window.h"

namespace torvi::platform {

// Turns a request of the page into a resolver call and the resolver's answer into a WebKit
// response. The request is kept alive by one reference across the asynchronous steps, and each
// path drops it only after `finish_asset`. A request that comes before `started` is held and
// passes through here again, where it takes a second reference of its own. `finish_asset` leaves
// the caller's reference alone, so the body commands use it for their replies too.
void DesktopApplication::impl::answer_asset(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path && std::string_view(path) == command_body_path) {
        receive_body_command(request);
        return;
    }
    g_object_ref(request);
    if (!started) {
        hold([this, request](bool answer) {
            if (answer) {
                answer_asset(request);
            } else {
                finish_asset(request, std::nullopt);
            }
            g_object_unref(request);
        });
        return;
    }
    // Shared by the worker and the finish step; it stays empty until the resolver has returned,
    // and empty ends as the read error.
    auto response = std::make_shared<std::optional<AssetResponse>>();
    // Copied out here, so the worker never touches the request.
    const std::string target = window_rules::asset_target(webkit_uri_scheme_request_get_uri(request));
    auto resolver = options.assets;
    auto finish = [request, response](bool) {
        post_to_main([request, response] {
            finish_asset(request, *response);
            g_object_unref(request);
        });
    };
    if (!resolver || !options.runtime) {
        finish(false);
        return;
    }
    options.runtime->post_blocking(
        [response, target, resolver = std::move(resolver)] { response->emplace(resolver(target)); },
        std::move(finish));
}

void DesktopApplication::impl::finish_asset(WebKitURISchemeRequest* request,
                                            const std::optional<AssetResponse>& answer) {
    if (!answer) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                            "The asset could not be read.");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream may be read after this function returns, so the bytes own this copy and delete it
    // with their last reference.
    auto* body = new std::string(answer->body);
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer->headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        // Matches in any letter case, so "content-type" sets the media type too.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        }
    }
    // The response takes over `headers`, hence no unref for them below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace torvi::platform
