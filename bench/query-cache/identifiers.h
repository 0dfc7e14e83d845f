#pragma once
// The query cache benchmarks' made-up identifiers: the client tests' numbered UUIDs.

#include <string>

#include "support/numbered_uuid.h"

namespace torvi::bench {

inline std::string uuid(int n) {
    return torvi_client::testing::numbered_uuid(n);
}

}  // namespace torvi::bench
