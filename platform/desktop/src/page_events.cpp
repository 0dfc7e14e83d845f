// Events to the page: queued from any thread in emission order and delivered on the main thread,
// each to the page's listeners through the shim, while the page is the asset origin's.
#include "desktop_window.h"

namespace torvi::platform {

namespace {

// Owns one reference of a GVariant, a floating one sunk first.
class VariantRef {
  public:
    explicit VariantRef(GVariant* value) : value_(g_variant_ref_sink(value)) {}
    VariantRef(const VariantRef&) = delete;
    VariantRef& operator=(const VariantRef&) = delete;
    ~VariantRef() { g_variant_unref(value_); }
    GVariant* get() const { return value_; }

  private:
    GVariant* value_;
};

}  // namespace

void DesktopApplication::impl::deliver_events() {
    std::deque<QueuedEvent> events;
    {
        std::lock_guard lock(shared->mutex);
        events.swap(shared->events);
    }
    for (auto& queued : events) {
        if (queued.window_label != main_window_label || !view || !page_on_asset_origin()) continue;
        if (!g_utf8_validate(queued.json.data(), static_cast<gssize>(queued.json.size()), nullptr) ||
            !g_utf8_validate(queued.event.data(), static_cast<gssize>(queued.event.size()), nullptr)) {
            continue;
        }
        GVariantDict dictionary;
        g_variant_dict_init(&dictionary, nullptr);
        g_variant_dict_insert_value(&dictionary, "event",
                                    g_variant_new_string(queued.event.c_str()));
        g_variant_dict_insert_value(&dictionary, "payload",
                                    g_variant_new_string(queued.json.c_str()));
        // WebKit only borrows the arguments and never sinks them: a floating value handed
        // over would stay alive for good, with its copy of the payload.
        const VariantRef arguments(g_variant_dict_end(&dictionary));
        const std::string body(event_delivery_body());
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), static_cast<gssize>(body.size()), arguments.get(), nullptr,
            nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer) {
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (value) g_object_unref(value);
                if (error) g_error_free(error);
            },
            nullptr);
    }
}

void DesktopHandle::emit(std::string_view window_label, std::string_view event,
                         std::string json) const {
    if (!shared_) return;
    bool first = false;
    {
        std::lock_guard lock(shared_->mutex);
        first = shared_->events.empty();
        shared_->events.push_back(
            QueuedEvent{std::string(window_label), std::string(event), std::move(json)});
    }
    if (first) {
        post_to_main([shared = shared_] {
            if (shared->owner) {
                shared->owner->deliver_events();
            } else {
                std::lock_guard lock(shared->mutex);
                shared->events.clear();
            }
        });
    }
}

}  // namespace torvi::platform
