/*
 * Turns the bytes of one bridge line into a Request, sorts its operation into quick, context or
 * image work, and turns the result into the reply's JSON text. It keeps no state between calls.
 */
#include "torvi_connectors/bridge_request.h"

#include "torvi/json/write.h"

namespace torvi_connectors {

OperationKind operation_kind(std::string_view operation) {
    namespace op = operations;
    if (operation == op::get_code_context || operation == op::get_group_context)
        return OperationKind::context;
    if (operation == op::get_feedback_image || operation == op::stage_image ||
        operation == op::post_image_comment || operation == op::list_staged_images ||
        operation == op::discard_staged_image)
        return OperationKind::image;
    // Unknown names land here too, so the quick path has to refuse them.
    return OperationKind::quick;
}

std::optional<Request> read_request_line(std::string_view bytes) {
    // The closing line feed shows that the line arrived whole; input that ended early is refused
    // here.
    if (bytes.empty() || bytes.size() > kMaxRequestLine || bytes.back() != '\n') return std::nullopt;
    auto read = torvi::json::read_text<Request>(bytes);
    if (!read) return std::nullopt;
    return std::move(*read);
}

std::string reply_text(const ConnectorResult<nlohmann::json>& result) {
    torvi::json::StringSink sink;
    if (result) {
        sink.append(std::string_view(R"({"ok":true,"result":)"));
        torvi::json::write_value(sink, *result);
        sink.append('}');
    } else {
        sink.append(std::string_view(R"({"error":)"));
        torvi::json::write_string(sink, result.error().sentence());
        sink.append(std::string_view(R"(,"ok":false})"));
    }
    // Carries no line feed; the sender adds it.
    return sink.take();
}

}  // namespace torvi_connectors
