// Fuzz target for the bridge's request line: any bytes give a request whose
// payload is read as its word's record, or the one invalid-request reply.
// A line that is accepted ends with its line feed within the limit, and a
// request read back from its own text is the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "torvi_connectors/bridge_request.h"
#include "torvi_connectors/sentences.h"
#include "../fuzz_target.h"

namespace bridge_request_fuzz {

namespace {

namespace connectors = torvi_connectors;

// Whether the payload reads as the record of the word (the image words'
// records are not read here).
bool payload_reads(const connectors::Request& request) {
    namespace op = connectors::operations;
    const auto& payload = request.payload;
    const std::string_view word = request.operation;
    if (word == op::get_connection_status)
        return connectors::read_payload<connectors::GetConnectionStatus>(payload).has_value();
    if (word == op::get_feedback)
        return connectors::read_payload<connectors::GetFeedback>(payload).has_value();
    if (word == op::acknowledge_feedback || word == op::get_code_context)
        return connectors::read_payload<connectors::Acknowledge>(payload).has_value();
    if (word == op::record_provided)
        return connectors::read_payload<connectors::Provided>(payload).has_value();
    if (word == op::observe_hook)
        return connectors::read_payload<connectors::Hook>(payload).has_value();
    if (word == op::get_group_context)
        return connectors::read_payload<connectors::GetGroupContext>(payload).has_value();
    return false;
}

}  // namespace

TORVI_FUZZ_TARGET(data, size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto request = connectors::read_request_line(bytes);
    if (request) {
        if (bytes.size() > connectors::kMaxRequestLine || bytes.back() != '\n') std::abort();
        const auto again = connectors::read_request_line(torvi::json::to_text(*request) + "\n");
        if (!again || !(*again == *request)) std::abort();
        if (payload_reads(*request)) return 0;
    }
    const std::string reply =
        connectors::reply_text(connectors::connector_failure(connectors::sentences::invalid_request));
    if (reply != R"({"error":"Invalid connector request.","ok":false})") std::abort();
    return 0;
}

}  // namespace bridge_request_fuzz
