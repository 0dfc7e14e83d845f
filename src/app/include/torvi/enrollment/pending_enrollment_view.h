#pragma once
// What the interface sees of a pending enrollment: never its code hash or device token.
// Written as {"server_url", "device_name", "workspace_name"} in this order, the last null when
// absent. Plain value: any thread.

#include <optional>
#include <string>

#include "torvi/json/record.h"

namespace torvi::enrollment {

struct PendingEnrollmentView {
    std::string server_url;
    std::string device_name;
    std::optional<std::string> workspace_name;

    bool operator==(const PendingEnrollmentView&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("server_url", &PendingEnrollmentView::server_url),
                            json::field("device_name", &PendingEnrollmentView::device_name),
                            json::field("workspace_name", &PendingEnrollmentView::workspace_name));
    }
};

}  // namespace torvi::enrollment

// Compiled once, in src/app/src/enrollment/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi::enrollment::PendingEnrollmentView);
