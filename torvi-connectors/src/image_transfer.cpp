// Images handed to an agent as files: each PNG written once as a new private
// file under "images", at most 16 of this engine's run kept, oldest deleted
// first.
#include <filesystem>
#include <string>

#include "engine_helpers.h"
#include "failures.h"
#include "torvi/json/record.h"
#include "torvi/uuid/uuid.h"
#include "torvi_connectors/engine.h"
#include "torvi_connectors/inner.h"
#include "torvi_connectors/private_storage.h"
#include "torvi_connectors/sentences.h"

namespace torvi_connectors {
namespace {

namespace fs = std::filesystem;

// This is 5 times 1,048,576 bytes, and an image of exactly that size is still accepted.
constexpr std::size_t kMaxTransferBytes = 5'242'880;
constexpr std::size_t kKeptTransfers = 16;

}  // namespace

ConnectorResult<nlohmann::json> Engine::image_transfer(
    const torvi_tasks::attachments::ImageMetadata& metadata, std::string_view png) const {
    if (png.size() > kMaxTransferBytes) return connector_failure(sentences::invalid_request);
    const fs::path directory = inner_->connector_directory / "images";
    if (auto made = private_directory(directory); !made) return std::unexpected(made.error());
    auto id = torvi::uuid::random_v4();
    if (!id) return detail::storage_failure();
    const fs::path path = directory / (torvi::uuid::to_text(*id) + ".png");
    {
        // Held over both the deletions and the new file, so two callers cannot each count the same
        // free place.
        auto files = inner_->transfer_files.lock();
        // With 16 files listed, one goes and the new one makes 16 again. An entry leaves the list
        // even if its file could not be removed, so the loop always ends.
        while (files->size() >= kKeptTransfers) {
            std::error_code ignored;
            fs::remove(files->front(), ignored);
            files->pop_front();
        }
        if (auto created = create_private_file(path, png); !created)
            return std::unexpected(created.error());
        // Listed only once the file exists, so a failed write adds no entry, though the oldest
        // file may already be gone by then.
        files->push_back(path);
    }
    nlohmann::json transfer = {{"path", path.string()}, {"image", torvi::json::to_value(metadata)}};
    return nlohmann::json{{"image_transfer", std::move(transfer)}};
}

}  // namespace torvi_connectors
