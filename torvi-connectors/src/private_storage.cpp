#include "torvi_connectors/private_storage.h"

#include "torvi/platform/private_files.h"
#include "torvi_connectors/sentences.h"

namespace torvi_connectors {

namespace platform = torvi::platform;

ConnectorResult<void> private_directory(const std::filesystem::path& path) {
    if (!platform::no_symbolic_link_on_path(path)) return connector_failure(sentences::storage);
    if (!platform::make_private_directory(path, platform::ExistingDirectory::keep))
        return connector_failure(sentences::storage);
    if (!platform::check_private_node(path, platform::NodeType::directory))
        return connector_failure(sentences::storage);
    return {};
}

ConnectorResult<void> private_file(const std::filesystem::path& path) {
    if (!platform::check_private_node(path, platform::NodeType::regular_file))
        return connector_failure(sentences::storage);
    return {};
}

}  // namespace torvi_connectors
