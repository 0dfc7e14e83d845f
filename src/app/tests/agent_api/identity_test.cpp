// The identity of a client view and the profile check of workspace-scoped work.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "torvi/agent_api/identity.h"
#include "torvi/app/sentences.h"

namespace torvi::agent_api::identity_test {
namespace {

using torvi_bridge::agent::ProfileIdentity;
using torvi_client::ClientView;

// Holds the same four identity values as kProfile, so the two match until a test alters one.
ClientView connected() {
    ClientView view;
    view.connection = "online";
    view.server_url = "https://example.com";
    view.workspace_id = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";
    view.user_id = "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b";
    view.device_id = "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293";
    return view;
}

const ProfileIdentity kProfile{"https://example.com", "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60",
                               "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b",
                               "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293"};

// Each round clears a single field of a fresh view. One gap is enough for identity to give nothing
// and for validate_profile to refuse, even though the other three values still match.
TEST(AgentIdentity, ComesFromAViewOnlyWhenAllFourValuesAreKnown) {
    EXPECT_EQ(identity(connected()), kProfile);
    for (auto member : {&ClientView::server_url, &ClientView::workspace_id, &ClientView::user_id,
                        &ClientView::device_id}) {
        ClientView view = connected();
        (view.*member).reset();
        EXPECT_EQ(identity(view), std::nullopt);
        EXPECT_EQ(validate_profile(view, kProfile), std::unexpected(sentences::identity_changed));
    }
}

// The unchanged profile must pass first, so that each refusal below is due to the one altered
// field.
TEST(AgentIdentity, ValidateProfileComparesEachFieldByteForByte) {
    EXPECT_TRUE(validate_profile(connected(), kProfile).has_value());
    struct Case {
        const char* name;
        std::string ProfileIdentity::*member;
        const char* value;
    };
    // Most values are near misses that a lenient comparison could let through: a trailing slash, a
    // capital in the host, the same workspace id in capitals, a device id with a space at the end.
    // The user id is simply empty.
    const Case cases[] = {
        {"another service", &ProfileIdentity::server_url, "https://example.com/"},
        {"a differently cased service", &ProfileIdentity::server_url, "https://Example.com"},
        {"another workspace", &ProfileIdentity::workspace_id,
         "0B7C3E2A-8D51-4F36-9A0E-5C1D2B3A4F60"},
        {"another user", &ProfileIdentity::user_id, ""},
        {"another device", &ProfileIdentity::device_id, "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, so an earlier change does not carry over.
        ProfileIdentity profile = kProfile;
        profile.*c.member = c.value;
        EXPECT_EQ(validate_profile(connected(), profile),
                  std::unexpected(sentences::identity_changed));
    }
}

}  // namespace
}  // namespace torvi::agent_api::identity_test
