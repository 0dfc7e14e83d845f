/*
 * Finds a refusal's code in a body held as either of two JSON trees, and gives nothing when the
 * value found is not text.
 */
#include "service_code.h"

#include "torvi/json/value_classes.h"

namespace torvi_client {

std::optional<std::string> service_code(const nlohmann::json& body) {
    const nlohmann::json* code = &torvi::json::member(body, "code");
    // For {"code":5,"error":{"code":"x"}} the key is present, so the nested code is not tried and
    // the result is empty.
    if (!body.is_object() || !body.contains("code"))
        code = &torvi::json::member(torvi::json::member(body, "error"), "code");
    if (const std::string* text = torvi::json::text_of(*code)) return *text;
    return std::nullopt;
}

// Unlike service_code, this finds "x" in that same body.
bool names_code(const nlohmann::json& body, std::string_view code) {
    return torvi::json::text_equals(torvi::json::member(body, "code"), code) ||
           torvi::json::text_equals(
               torvi::json::member(torvi::json::member(body, "error"), "code"), code);
}

std::optional<std::string> service_code(const torvi::json::Value& body) {
    const torvi::json::Value* code = torvi::json::last_member(body, "code");
    if (!code) {
        const torvi::json::Value* error = torvi::json::last_member(body, "error");
        if (error) code = torvi::json::last_member(*error, "code");
    }
    if (!code || !code->string()) return std::nullopt;
    return *code->string();
}

}  // namespace torvi_client
