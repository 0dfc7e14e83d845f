/*
 * Steps through a prepared history statement and collects parsed rows into one JSON page, stopping
 * at whichever limit comes first. The cursor it returns tells the caller where the next page
 * starts.
 */
#include "history_page.h"

#include <cstdint>
#include <optional>
#include <string>

#include "failures.h"
#include "torvi/json/parse.h"
#include "torvi_client/sentences.h"

namespace torvi_client {

std::expected<nlohmann::json, ClientError> history_page(sqlite::Statement& history,
                                                        std::size_t operations, std::size_t bytes) {
    nlohmann::json listed = nlohmann::json::array();
    std::size_t listed_bytes = 0;
    std::optional<std::int64_t> last_listed;
    nlohmann::json next_before = nullptr;
    while (true) {
        auto row = history.step();
        if (!row) return cache_failed();
        if (!*row) break;
        const std::optional<std::string> text = history.text(1);
        if (!text) return cache_failed();
        // Checked before the row is parsed or added. With a limit of 2 and rows 9, 8 and 7, the
        // page takes 9 and 8, meets 7 and sets next_before to 8.
        if (listed.size() == operations || listed_bytes + text->size() > bytes) {
            if (!last_listed) return unsupported();
            next_before = *last_listed;
            break;
        }
        auto parsed = torvi::json::parse(*text);
        if (!parsed) return cache_failed();
        listed.push_back(torvi::json::to_nlohmann(*parsed));
        listed_bytes += text->size();
        last_listed = history.integer(0);
    }
    return nlohmann::json{{"next_before", std::move(next_before)},
                          {"operations", std::move(listed)}};
}

}  // namespace torvi_client
