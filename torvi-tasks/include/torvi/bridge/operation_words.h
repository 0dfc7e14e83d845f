#pragma once
// The operation words of the bridge channel: the one list that both of its ends spell, the
// bridge process of an agent (its MCP tools and its hook) and the connector engine that
// answers it. Constants: any thread.

#include <string_view>

namespace torvi::bridge::operations {

inline constexpr std::string_view get_connection_status = "get_connection_status";
inline constexpr std::string_view get_feedback = "get_feedback";
inline constexpr std::string_view acknowledge_feedback = "acknowledge_feedback";
inline constexpr std::string_view record_provided = "record_provided";
inline constexpr std::string_view observe_hook = "observe_hook";
inline constexpr std::string_view get_code_context = "get_code_context";
inline constexpr std::string_view get_group_context = "get_group_context";
inline constexpr std::string_view get_feedback_image = "get_feedback_image";
inline constexpr std::string_view stage_image = "stage_image";
inline constexpr std::string_view post_image_comment = "post_image_comment";
inline constexpr std::string_view list_staged_images = "list_staged_images";
inline constexpr std::string_view discard_staged_image = "discard_staged_image";

}  // namespace torvi::bridge::operations
