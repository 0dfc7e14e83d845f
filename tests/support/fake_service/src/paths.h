#pragma once
// Request paths of the fake service. Internal; pure.

#include <string>
#include <string_view>

#include "torvi/testing/fake_service.h"

namespace torvi::testing {

// The target up to "?".
std::string path_of(std::string_view target);
// Whether the path fits the route's path, where a segment "*" stands for any one segment.
bool path_matches(std::string_view pattern, std::string_view path);
// The path segment at `index` of the target (0 is the one after the first "/"),
// percent-decoded; empty when the path has fewer segments.
std::string decoded_segment_at(std::string_view target, std::size_t index);
// The same segment of a request's target.
inline std::string segment(const RecordedRequest& request, std::size_t index) {
    return decoded_segment_at(request.target, index);
}

}  // namespace torvi::testing
