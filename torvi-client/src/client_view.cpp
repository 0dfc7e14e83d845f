#include "torvi_client/client_view.h"

namespace torvi_client {

std::string view_text(const ClientView& view) {
    // Measured first: with the rows' texts kept, the measure is cheap next to the text's
    // growing copies.
    torvi::json::StringSink sink;
    sink.text().reserve(torvi::json::text_size(view));
    torvi::json::write_text(sink, view);
    return sink.take();
}

torvi::json::Read<ClientView> read_view(std::string_view text) {
    return torvi::json::read_text<ClientView>(text);
}

}  // namespace torvi_client
