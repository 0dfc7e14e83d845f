// Test hooks of read_explicit_file: called after the read and after the
// second status reading, so that a test can change the file or the root at
// exactly that moment.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi_media/read_explicit_file.h"

namespace torvi_media::detail {

struct ReadHooks {
    std::function<void()> after_read;
    std::function<void()> after_second_status;
};

std::expected<std::string, MediaError> read_explicit_file(std::string_view path,
                                                          const std::vector<std::string>& roots,
                                                          const ReadHooks& hooks);

}  // namespace torvi_media::detail
