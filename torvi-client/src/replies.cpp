// The service's replies and the connection status they lead to.

#include <memory>
#include <utility>

#include "failures.h"
#include "torvi/json/parse.h"
#include "reply_body.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/sentences.h"

namespace torvi_client {
namespace {

// The sentence of a status that is not a success; none for 2xx.
std::optional<std::string_view> status_sentence(int status) {
    if (status == 401 || status == 403) return sentences::access_revoked;
    if (status >= 300 && status <= 399) return sentences::redirects_disabled;
    if (status >= 200 && status <= 299) return std::nullopt;
    if (status == 409) return sentences::change_conflicted;
    if (status >= 400 && status <= 499) return sentences::request_rejected;
    return sentences::service_unreachable;
}

}  // namespace

torvi::platform::Task<std::expected<nlohmann::json, ClientError>> Coordinator::response(
    torvi::platform::HttpResponse reply) {
    if (auto sentence = status_sentence(reply.status())) {
        reply.close();
        co_return failure(*sentence);
    }
    auto body = co_await read_body(reply, kResponseLimit);
    if (!body) co_return std::unexpected(body.error());
    // The strict reader caps the nesting: nlohmann's own parser, and the
    // destructor of what it builds, recurse once per level and run out of
    // stack on a body of four million "[".
    auto parsed = torvi::json::parse_nlohmann(*body);
    if (!parsed) co_return failure(sentences::unsupported_data);
    co_return std::move(*parsed);
}

torvi::platform::Task<std::expected<std::string, ClientError>> read_body(
    torvi::platform::HttpResponse& reply, std::size_t limit) {
    torvi::platform::HttpBody body = co_await reply.read_body(limit);
    switch (body.outcome) {
        case torvi::platform::HttpBody::Outcome::complete:
            break;
        case torvi::platform::HttpBody::Outcome::over_limit:
            co_return failure(sentences::unsupported_data);
        case torvi::platform::HttpBody::Outcome::broken:
        case torvi::platform::HttpBody::Outcome::timed_out:
            co_return failure(sentences::service_unreachable);
    }
    co_return std::move(body.bytes);
}

void Coordinator::network_error(const ClientError& error) const {
    const std::string& sentence = error.sentence();
    std::string_view word = "offline";
    if (is_cache_failure(sentence) || sentence == sentences::unsupported_data)
        word = "error";
    else if (sentence == sentences::access_revoked)
        word = "unauthorized";
    status(word, sentence);
}

void Coordinator::status(std::string_view word, std::optional<std::string_view> sentence) const {
    CacheGuard cache = lock_cache();
    if (cache->view->connection == "unauthorized" && word != "unauthorized") return;
    ClientView view = *cache->view;
    view.connection = std::string(word);
    if (word == "unauthorized") {
        view.role.reset();
        // The features' caches of what the revoked device could read. Each is
        // best effort: a table a build does not have is simply left alone.
        sqlite::Database& database = cache->database;
        (void)database.execute("DELETE FROM release_queries");
        (void)database.execute("DELETE FROM review_queries");
        if (database.execute("UPDATE image_access SET revoked=1 WHERE id=1"))
            (void)database.execute("DELETE FROM image_cache");
    }
    view.error = sentence ? std::optional<std::string>(*sentence) : cache->replaced_cache;
    cache->view = std::make_shared<const ClientView>(std::move(view));
    publish(cache);
}

}  // namespace torvi_client
