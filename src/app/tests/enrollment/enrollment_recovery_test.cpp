// A redeem whose answer is lost is recovered by the pending enrollment: the
// retry with the same origin and code sends the same device token and the
// service applies it once. Shown in process, then with the workspace probe
// killed at each point (and while the fake holds the applied reply) and
// started again on the same keyring item.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/app/sentences.h"
#include "torvi/crypto/sha256.h"
#include "torvi/enrollment/pending_enrollment.h"
#include "torvi/platform/child_process.h"
#include "torvi/platform/memory_secret_store.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/kill_points.h"
#include "torvi/testing/temp_directory.h"
#include "torvi_client/sentences.h"

#ifndef TORVI_TEST_HOOKS
// Gives the macro a value when the build defines none, so the plain if in the kill test compiles
// and the test skips itself.
#define TORVI_TEST_HOOKS 0
#endif

namespace torvi::enrollment::enrollment_recovery_test {
namespace {

using nlohmann::json;
using torvi::testing::FakeService;
using torvi::testing::FakeWorkspace;
using torvi::testing::Interruption;
using torvi::testing::Reply;

// The name under which the fake counts an applied redeem. It uses the token's hash, so the second
// test can build the same name from the token_sha256 the probe prints, without seeing the token.
std::string redeem_effect(const std::string& token) {
    return "redeem:" + crypto::sha256_hex(token);
}

TEST(EnrollmentRecovery, ALostRedeemReplyIsRecoveredWithTheSameToken) {
    FakeService service;
    FakeWorkspace workspace(service);
    const std::string code = workspace.enrollment().add_invitations(1).front();
    // Both attempts share this vault and its in-memory store. A new store for the second attempt
    // would hold no pending enrollment to resume.
    auto vault = *KeychainEnrollment::create("/private", std::make_shared<platform::MemorySecretStore>());
    platform::Runtime runtime({.threads = 1, .blocking_threads = 1});
    // Runs one whole enrollment try and returns the token it sent beside the result, so two tries
    // can be compared. A new client is made each time; only the vault and the fake service carry
    // state across.
    const auto attempt = [&](const std::string& name) {
        auto prepared = prepare(vault, {service.origin(), code, name, std::nullopt});
        EXPECT_TRUE(prepared.has_value());
        auto client = torvi_client::enrollment::EnrollmentClient::create(prepared->server_url);
        EXPECT_TRUE(client.has_value());
        const std::string token = prepared->request.device_token;
        auto result = runtime.block_on(client->redeem(prepared->request));
        return std::pair{token, result};
    };

    // The service applies the redeem, then the connection fails before its answer.
    workspace.enrollment().shape_redeem([](Reply& reply) { reply.drop = true; });
    const auto [token, lost] = attempt("Laptop");
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().sentence(), torvi_client::sentences::connection_unconfirmed);
    // The effect is counted although the caller saw a failure, which is the state that the retry
    // has to recover from.
    EXPECT_EQ(workspace.enrollment().effects(redeem_effect(token)), 1u);

    // An empty shaper stops the dropping; otherwise the second answer would be lost as well.
    workspace.enrollment().shape_redeem({});
    // The name differs on purpose: the retry must still send the stored "Laptop", as the last
    // check shows.
    const auto [again, recovered] = attempt("Another name");
    EXPECT_EQ(again, token);
    ASSERT_TRUE(recovered.has_value()) << recovered.error();
    auto made = credential(*recovered, again);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(workspace.enrollment().effects(redeem_effect(token)), 1u);
    std::vector<std::string> sent_tokens;
    for (const auto& request : service.requests())
        if (request.target == "/v1/enrollment/redeem")
            sent_tokens.push_back(json::parse(request.body)["device_token"]);
    // Two requests really went out, so the effect count of 1 comes from the service applying a
    // repeated token once, not from a retry that was never sent.
    EXPECT_EQ(sent_tokens, (std::vector<std::string>{token, token}));
    EXPECT_EQ(json::parse(service.requests().back().body)["device_name"], "Laptop");
}

// The probe on the private directory, in the test's D-Bus session and keyring.
platform::ChildCommand probe(const torvi::testing::TempDirectory& scratch,
                             const std::string& private_dir, const std::vector<json>& ops) {
    // The path is the same for every command built on one scratch directory, so a probe must be
    // finished before the next command is prepared.
    const auto file = scratch.path() / "ops.jsonl";
    std::string lines;
    for (const json& op : ops) lines += op.dump() + "\n";
    torvi::testing::write_file(file, lines);
    return {TORVI_WORKSPACE_OPS, {"--private-dir", private_dir, "--ops", file.string()}, {}, {}};
}

// Each printed line of a probe run to its end.
std::vector<json> run_probe(const platform::ChildCommand& command) {
    platform::ChildCommand inherited = command;
    inherited.environment = platform::inherited_environment();
    // The kill setting is dropped from the inherited environment, because this run has to reach
    // its end.
    std::erase_if(inherited.environment, [](const std::string& entry) {
        return entry.starts_with("TORVI_KILL_AT=");
    });
    platform::ChildLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto ran = platform::run_child(inherited, limits);
    std::vector<json> lines;
    // A run that yields no result gives an empty list, which the caller catches by checking the
    // number of lines before indexing.
    if (!ran) return lines;
    std::string_view out = ran->standard_output;
    while (!out.empty()) {
        const auto end = out.find('\n');
        // Parsing without exceptions turns a malformed line into a discarded value, which still
        // counts as a line and fails its comparison.
        lines.push_back(json::parse(out.substr(0, end), nullptr, false));
        // A last line without a newline ends here. Without the break, end + 1 would wrap to 0,
        // nothing would be removed, and the loop would never finish.
        if (end == std::string_view::npos) break;
        out.remove_prefix(end + 1);
    }
    return lines;
}

TEST(EnrollmentRecovery, AKilledEnrollmentCompletesOnceFromItsPendingItem) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "kill points act only in test builds";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') GTEST_SKIP() << "no D-Bus session: run through scripts/test";
    const Interruption stops[] = {
        Interruption::at("enrollment.pending"),
        Interruption::at("enrollment.replied"),
        Interruption::while_held("redeem.applied"),
    };
    // Each stop gets its own service, workspace and private directory, so effect counts and
    // pending items start fresh.
    for (const Interruption& stop : stops) {
        SCOPED_TRACE(stop.label());
        FakeService service;
        FakeWorkspace workspace(service);
        torvi::testing::TempDirectory scratch;
        const std::string private_dir = (scratch.path() / "data").string();
        // The first code is for the interrupted enrollment, the second for a competing one
        // attempted while the first is pending.
        const auto codes = workspace.enrollment().add_invitations(2);
        const json enroll = {{"op", "enroll"},
                             {"server_url", service.origin()},
                             {"code", codes[0]},
                             {"device_name", "Laptop"}};
        if (!stop.hold.empty())
            workspace.enrollment().shape_redeem(
                [hold = stop.hold](Reply& reply) { reply.hold = hold; });

        ASSERT_TRUE(torvi::testing::run_until_killed(service, probe(scratch, private_dir, {enroll}),
                                                     stop));
        // Clears the hold before the retry, whose reply would otherwise be held too.
        workspace.enrollment().shape_redeem({});

        json retry = enroll;
        retry["device_name"] = "Another name";
        json other = enroll;
        other["code"] = codes[1];
        // One process runs these operations in order, so lines[i] answers operation i. The other
        // code must come before the retry and the discard, while the first enrollment is still
        // pending.
        const auto lines = run_probe(probe(
            scratch, private_dir,
            {{{"op", "pending"}}, other, retry,
             {{"op", "matching_invitation"}, {"server_url", service.origin()}, {"code", codes[0]}},
             {{"op", "discard"}}, {{"op", "pending"}}}));
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[0], json::parse(R"({"ok":{"server_url":")" + service.origin() +
                                        R"(","device_name":"Laptop","workspace_name":null}})"));
        // A different code is refused while an enrollment is pending, so it cannot replace the
        // stored token.
        EXPECT_EQ(lines[1], json({{"error", std::string(sentences::connection_pending)}}));
        ASSERT_TRUE(lines[2].contains("ok")) << lines[2];
        const json& joined = lines[2]["ok"];
        EXPECT_EQ(joined["workspace_id"], workspace.workspace_id());
        // One effect is expected at every stop, whether the redeem was applied before the kill or
        // only by the retry.
        EXPECT_EQ(workspace.enrollment().effects("redeem:" + joined["token_sha256"].get<std::string>()),
                  1u);
        EXPECT_EQ(joined.size(), 5u);  // never the token itself
        // The pending item outlives the successful retry and still answers with the first name;
        // only the discard that follows removes it, so the final pending query returns null.
        EXPECT_EQ(lines[3], json({{"ok", "Laptop"}}));
        EXPECT_EQ(lines[4], json({{"ok", nullptr}}));
        EXPECT_EQ(lines[5], json({{"ok", nullptr}}));
        // The first invitation is used once; the second one is free again after the discard.
        EXPECT_EQ(workspace.enrollment().invitations(), 2u);
    }
}

}  // namespace
}  // namespace torvi::enrollment::enrollment_recovery_test
