#include "torvi_client/reviews/json.h"

#include <string_view>
#include <type_traits>

#include "torvi/json/parse.h"
#include "torvi/json/record.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/reviews/review_source.h"
#include "torvi_client/sentences.h"

namespace torvi_client::reviews {
namespace {

// The text form, into a buffer that starts at 128 bytes; running out of
// memory is a failure to save, never an exception.
template <class Record>
std::expected<std::string, ClientError> written(const Record& record) {
    try {
        torvi::json::StringSink sink;
        sink.text().reserve(128);
        if constexpr (std::is_same_v<Record, nlohmann::json>)
            torvi::json::write_value(sink, record);
        else
            torvi::json::write_text(sink, record);
        return sink.take();
    } catch (const std::exception&) {
        return std::unexpected(ClientError(sentences::cache_failed));
    }
}

}  // namespace

// Read straight into the value, a repeated member refused at any depth: a checkpoint's reply is
// a megabyte, and a tree first and its conversion after cost twice the read.
std::optional<nlohmann::json> parse_json(std::string_view text) {
    auto value = torvi::json::parse_nlohmann(text, torvi::json::max_depth,
                                             torvi::json::Repeated::refuse);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::expected<std::string, ClientError> encode(const nlohmann::json& receipt) {
    return written(receipt);
}

std::expected<std::string, ClientError> encode(
    const torvi_tasks::reviews::ReviewMutation& request) {
    return written(request);
}

std::expected<std::string, ClientError> encode(const torvi_tasks::reviews::ReviewQuery& query) {
    return written(query);
}

std::expected<std::string, ClientError> encode(const ReviewSource& source) {
    return written(source);
}

std::expected<void, ClientError> uuid(const nlohmann::json& value) {
    if (!value.is_string() || !torvi::uuid::is_uuid_text(value.get_ref<const std::string&>()))
        return std::unexpected(ClientError(sentences::unsupported_data));
    return {};
}

}  // namespace torvi_client::reviews
