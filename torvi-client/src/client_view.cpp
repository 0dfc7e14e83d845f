#include "torvi_client/client_view.h"

namespace torvi_client {

std::string view_text(const ClientView& view) { return torvi::json::to_text(view); }

torvi::json::Read<ClientView> read_view(std::string_view text) {
    return torvi::json::read_text<ClientView>(text);
}

}  // namespace torvi_client
