/*
 * Reads an HTTP reply's body under the caller's limit and parses it as JSON, passing a read error
 * on unchanged and reporting text that does not parse as unsupported_data.
 */
#include "torvi_client/bounded_json.h"

#include "reply_body.h"
#include "torvi/json/parse.h"
#include "torvi_client/sentences.h"

namespace torvi_client {

torvi::platform::Task<std::expected<nlohmann::json, ClientError>> bounded_json(
    torvi::platform::HttpResponse reply, std::size_t limit) {
    auto body = co_await read_body(reply, limit);
    if (!body) co_return std::unexpected(body.error());
    auto parsed = torvi::json::parse_nlohmann(*body);
    if (!parsed) co_return std::unexpected(ClientError(sentences::unsupported_data));
    co_return std::move(*parsed);
}

}  // namespace torvi_client
