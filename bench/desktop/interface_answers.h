#pragma once
// The interface's reads that the window benchmarks answer as the shell answers them, with
// nothing in them: a null reply would break the panel that asked, and with it every later
// render of the frame.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace torvi::bench {

// The task detail's start reads: agent connections, repositories, image stages and operations.
inline std::optional<std::string> start_read_answer(std::string_view command) {
    if (command == "get_agent_connections")
        return R"({"profile":null,"connections":[],"launch":null,"launches":[],"error":null})";
    if (command == "get_repositories") return R"({"discovery":null,"last_scanned_at":null,"error":null})";
    if (command == "image_stages" || command == "image_operations") return "[]";
    return std::nullopt;
}

// The kind of a "review_query" call's query ("checkpoint", "heads", "task", …), or empty.
inline std::string review_query_kind(const nlohmann::json& arguments) {
    const nlohmann::json query =
        arguments.is_object() ? arguments.value("query", nlohmann::json::object()) : nlohmann::json::object();
    return query.is_object() ? query.value("kind", "") : "";
}

// The review panel's reads of a task with one checkpoint, `summary`, but the checkpoint's own.
inline std::optional<std::string> review_read_answer(std::string_view command, const nlohmann::json& arguments,
                                                     const nlohmann::json& summary) {
    const std::string kind = command == "review_query" ? review_query_kind(arguments) : "";
    if (kind == "heads" || kind == "task") {
        nlohmann::json data = {{"items", {summary}}};
        if (kind == "task") data.update({{"next_before", nullptr}, {"watermark", 1}});
        return nlohmann::json{{"data", data}, {"stale", false}, {"error", nullptr}}.dump();
    }
    if (command == "review_sources") return R"({"sources":[],"repositories":[]})";
    if (command == "review_operations_page" || command == "review_registration_operations_page")
        return R"({"operations":[],"next_before":null})";
    return std::nullopt;
}

// The answer to a "review_query" for the checkpoint.
inline std::string checkpoint_answer(const nlohmann::json& summary, const nlohmann::json& snapshot) {
    return nlohmann::json{{"data", {{"checkpoint", summary}, {"snapshot", snapshot}}}, {"stale", false},
                          {"error", nullptr}}
        .dump();
}

}  // namespace torvi::bench
