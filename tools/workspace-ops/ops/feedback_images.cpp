// Published images: "feedback_image" {task_id, feedback_id, feedback_version, image_id, out?}
// reads one image of one feedback version (from the cache or the service) and answers
// {"byte_length", "sha256"}, writing the PNG to `out` when given.
#include <fstream>
#include <optional>
#include <string>

#include "op_arguments.h"
#include "registry.h"
#include "torvi/json/write.h"
#include "torvi_client/attachments/store.h"

namespace torvi::workspace_ops::feedback_images {
namespace {

Outcome image(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    const auto task = text(arguments, "task_id");
    const auto feedback = text(arguments, "feedback_id");
    const auto image_id = text(arguments, "image_id");
    const auto version = arguments.find("feedback_version");
    if (!task || !feedback || !image_id || version == arguments.end() ||
        !version->is_number_integer())
        return std::unexpected(std::string(kBadArguments));
    auto png = runtime().block_on(coordinator.feedback_image(
        *task, *feedback, version->get<std::int64_t>(), *image_id));
    if (!png) return std::unexpected(png.error().sentence());
    if (const auto out = text(arguments, "out")) {
        std::ofstream file(*out, std::ios::binary | std::ios::trunc);
        file << *png;
        if (!file) return std::unexpected(std::string("The image could not be written."));
    }
    return json::dump(nlohmann::json{{"byte_length", png->size()},
                                     {"sha256", torvi_client::attachments::digest(*png)}});
}

const Register read("feedback_image", &image);

}  // namespace
}  // namespace torvi::workspace_ops::feedback_images
