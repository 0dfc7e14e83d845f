#include "torvi_client/reviews/json.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <vector>

#include "torvi/json/parse.h"
#include "torvi/json/record.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/reviews/review_source.h"
#include "torvi_client/sentences.h"

namespace torvi_client::reviews {
namespace {

// The parser keeps repeated members visible; an object that has one, at any
// depth, is refused here (depth is bounded by the parser).
bool members_unique(const torvi::json::Value& value) {
    if (const auto* array = value.array()) return std::ranges::all_of(*array, members_unique);
    const auto* object = value.object();
    if (!object) return true;
    std::vector<std::string_view> keys;
    keys.reserve(object->size());
    for (const auto& member : *object) {
        if (!members_unique(member.value)) return false;
        keys.push_back(member.key);
    }
    std::ranges::sort(keys);
    return std::ranges::adjacent_find(keys) == keys.end();
}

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

std::optional<nlohmann::json> parse_json(std::string_view text) {
    auto tree = torvi::json::parse(text);
    if (!tree || !members_unique(*tree)) return std::nullopt;
    return torvi::json::to_nlohmann(*tree);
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
