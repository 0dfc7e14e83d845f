// Every rule of the review receipt check, one row each against a valid
// receipt of its command's kind, and the content hash on golden vectors.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "reviews/reply_builders.h"
#include "torvi/json/strict_equal.h"
#include "torvi_client/reviews/receipts.h"
#include "torvi_client/sentences.h"

namespace torvi_client::reviews::receipt_checks_test {
namespace {

using namespace reply_builders;
using Change = std::function<void(Receipt&)>;

// One case: base builds a valid receipt together with its command, change spoils or varies one
// thing, and passes tells whether the check should still accept it.
struct Row {
    std::string name;
    std::function<Receipt()> base;
    Change change;
    bool passes;
};

// Captures by copy, because the returned change runs long after these parameters are gone. The
// member is added if it is missing and replaced otherwise.
Change set(std::string key, json value) {
    return [=](Receipt& r) { r.receipt[key] = value; };
}
// Removes the member altogether, which is a different case from setting it to null.
Change drop(std::string key) {
    return [=](Receipt& r) { r.receipt.erase(key); };
}
// Changes the command and leaves the receipt alone. The command is a typed value, so it goes to
// JSON, gets the new member and is read back into its type.
Change command_member(std::string key, json value) {
    return [=](Receipt& r) {
        auto command = torvi::json::to_value(r.command);
        command[key] = value;
        r.command = request_from<ReviewMutation>(command);
    };
}

std::string upper(std::string text) {
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold. Digits and hyphens stay as they are, so a UUID keeps its shape.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(ReviewReceiptChecks, EveryRuleOfEveryKind) {
    // Each row calls its builder anew, so a change made for one row does not carry over to the
    // next.
    const auto request = [] { return request_review_receipt(); };
    const auto decide = [] { return decide_review_receipt(); };
    const auto resolve = [] { return set_thread_resolution_receipt(); };
    const auto registration = [] { return register_repository_receipt(); };
    const auto publish = [] { return publish_receipt(); };
    const auto comment = [] { return comment_receipt(); };
    // An id that the command also names must match it as text, so capitals, braces or a form
    // without hyphens fail. An id that the command does not fix, such as the task of a decision,
    // needs only to be a UUID in some spelling. The resolution version must be the expected one
    // plus one and an integer: with 0 expected, 1 passes, while 0, 2 and 1.0 fail. Further members
    // are allowed.
    const std::vector<Row> rows = {
        {"request: as built", request, [](Receipt&) {}, true},
        {"request: request id not UUID text", request, set("request_id", "r"), false},
        {"request: request id absent", request, drop("request_id"), false},
        {"request: action decided", request, set("action", "review_decided"), false},
        {"request: another task", request, set("task_id", std::string(kRequest)), false},
        {"request: task in upper case", request, set("task_id", upper(std::string(kTask))), false},
        {"request: task braced", request, set("task_id", "{" + std::string(kTask) + "}"), false},
        {"request: coverage hash in upper case", request, set("coverage_hash", std::string(64, 'E')), true},
        {"request: coverage hash absent", request, drop("coverage_hash"), false},
        {"request: further members", request, set("created_sequence", 17), true},

        {"decide: as built", decide, [](Receipt&) {}, true},
        {"decide: decision id not UUID text", decide, set("decision_id", 3), false},
        {"decide: task id not UUID text", decide, set("task_id", "t"), false},
        {"decide: task id in upper case", decide, set("task_id", upper(std::string(kTask))), true},
        {"decide: action requested", decide, set("action", "review_requested"), false},
        {"decide: another request", decide, set("request_id", std::string(kDecision)), false},
        {"decide: request in 32 digits", decide, set("request_id", "5d4c3b2a1f0e4d9c8b7a6f5e4d3c2b1a"), false},

        {"resolve: as built", resolve, [](Receipt&) {}, true},
        {"resolve: resolution id not UUID text", resolve, set("resolution_id", ""), false},
        {"resolve: task id absent", resolve, drop("task_id"), false},
        {"resolve: action resolved", resolve, set("action", "resolved"), false},
        {"resolve: another feedback", resolve, set("feedback_id", std::string(kRequest)), false},
        {"resolve: feedback version 5", resolve, set("feedback_version", 5), false},
        {"resolve: feedback version 4.0", resolve, set("feedback_version", 4.0), false},
        {"resolve: resolution version equal to the expected one", resolve, set("resolution_version", 0), false},
        {"resolve: resolution version 1.0", resolve, set("resolution_version", 1.0), false},
        {"resolve: resolution version 2", resolve, set("resolution_version", 2), false},
        {"resolve: resolved as text", resolve, set("resolved", "true"), false},
        {"resolve: resolved false", resolve, set("resolved", false), false},
        {"resolve: expected version at the largest", resolve,
         [](Receipt& r) {
             // With the expected version at the largest value there is no next one. Both sides are
             // set to it, so the row also fails a check that would accept a version held at the
             // maximum.
             command_member("expected_resolution_version", INT64_MAX)(r);
             r.receipt["resolution_version"] = INT64_MAX;
         },
         false},

        {"register: registered", registration, [](Receipt&) {}, true},
        {"register: existing", registration, set("action", "existing"), true},
        {"register: published", registration, set("action", "published"), false},
        {"register: repository id not UUID text", registration, set("repository_id", nullptr), false},

        {"publish: as built", publish, [](Receipt&) {}, true},
        {"publish: existing", publish, set("action", "existing"), true},
        {"publish: registered", publish, set("action", "registered"), false},
        {"publish: checkpoint id not UUID text", publish, set("checkpoint_id", "c"), false},
        {"publish: another task", publish, set("task_id", std::string(kRequest)), false},
        {"publish: another repository", publish, set("repository_id", std::string(kTask)), false},
        {"publish: content hash in upper case", publish,
         [](Receipt& r) { r.receipt["content_hash"] = upper(r.receipt["content_hash"].get<std::string>()); },
         false},
        {"publish: another content hash", publish, set("content_hash", std::string(64, '0')), false},

        {"comment: as built", comment, [](Receipt&) {}, true},
        {"comment: feedback id not UUID text", comment, set("feedback_id", "f"), false},
        {"comment: action published", comment, set("action", "published"), false},
        {"comment: another task", comment, set("task_id", std::string(kRequest)), false},
        {"comment: checkpoint in upper case", comment, set("checkpoint_id", upper(std::string(kCheckpoint))),
         false},
        {"comment: receipt not an object", comment, [](Receipt& r) { r.receipt = "commented"; }, false},
    };
    for (const auto& row : rows) {
        auto made = row.base();
        row.change(made);
        // Copied after the change and before the check, so the comparisons at the end of the loop
        // can show that the check altered neither the receipt nor the command.
        const auto receipt = made.receipt;
        const auto command = made.command;
        const auto checked = validate_receipt(made.command, made.receipt);
        EXPECT_EQ(checked.has_value(), row.passes) << row.name;
        if (!checked) {
            // Whatever the broken rule, the sentence is the same, so the row's name is what tells
            // the cases apart in the output.
            EXPECT_EQ(checked.error().sentence(), sentences::unsupported_data) << row.name;
        }
        EXPECT_TRUE(torvi::json::strict_equal(receipt, made.receipt)) << row.name;
        EXPECT_EQ(command, made.command) << row.name;
    }
}

// Digests from sha256sum over the value-form texts below, written by hand:
// keys in byte order at every depth, absent members as null, a tab as \t,
// U+001F as \u001f, "/" and a non-ASCII letter as they are, a quotation
// mark and a backslash escaped.
TEST(SnapshotHash, GoldenVectors) {
    // Revisions and object ids of 40 characters, each one repeated character, so a swapped pair is
    // easy to see in a failed comparison.
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c'), one(40, '1'), two(40, '2');
    struct Vector {
        std::string text_form;  // declaration order, read into the snapshot
        // The text that is hashed. Key order and the filling in of absent members have to match it
        // byte for byte, as one different byte changes the digest.
        std::string value_form;
        std::string digest;
    };
    // The first vector leaves out previous and both newline flags: previous is written as null,
    // the flags as false. It also covers escapes, for instance "\/" in the input, which is hashed
    // as a plain "/". The second has a previous part, a binary file without hunks, a mode change
    // from 100644 to 100755 and one flag set to true.
    const std::vector<Vector> vectors = {
        {R"({"task":{"base_revision":")" + a + R"(","head_revision":")" + b +
             R"(","files":[{"old_path":null,"new_path":"src/x.txt","old_oid":null,"new_oid":")" + one +
             R"(","old_mode":null,"new_mode":"100644","status":"added","binary":false,"hunks":[{"old_start":0,"old_count":0,"new_start":1,"new_count":2,"lines":[{"kind":"addition","text":"a\tb"},{"kind":"addition","text":"\u001f\/é\"\\"}]}]}]}})",
         R"({"previous":null,"task":{"base_revision":")" + a +
             R"(","files":[{"binary":false,"hunks":[{"lines":[{"kind":"addition","text":"a\tb"},{"kind":"addition","text":"\u001f/é\"\\"}],"new_count":2,"new_start":1,"old_count":0,"old_start":0}],"new_mode":"100644","new_no_newline":false,"new_oid":")" +
             one +
             R"(","new_path":"src/x.txt","old_mode":null,"old_no_newline":false,"old_oid":null,"old_path":null,"status":"added"}],"head_revision":")" +
             b + R"("}})",
         "9b5c55c3df440b9eafc9b4b046af0366def299c9cc8f679fb25d077b143e184b"},
        {R"({"task":{"base_revision":")" + a + R"(","head_revision":")" + b +
             R"(","files":[{"old_path":"bin/run","new_path":"bin/run","old_oid":")" + two + R"(","new_oid":")" +
             one +
             R"(","old_mode":"100644","new_mode":"100755","status":"modified","binary":true,"hunks":[],"old_no_newline":false,"new_no_newline":true}]},"previous":{"base_revision":")" +
             c + R"(","head_revision":")" + b + R"(","files":[]}})",
         R"({"previous":{"base_revision":")" + c + R"(","files":[],"head_revision":")" + b +
             R"("},"task":{"base_revision":")" + a +
             R"(","files":[{"binary":true,"hunks":[],"new_mode":"100755","new_no_newline":true,"new_oid":")" +
             one +
             R"(","new_path":"bin/run","old_mode":"100644","old_no_newline":false,"old_oid":")" + two +
             R"(","old_path":"bin/run","status":"modified"}],"head_revision":")" + b + R"("}})",
         "ef15a158715861b08e9b64c5b513692d271526efdfd49250940541a9e04142fe"},
    };
    for (const auto& vector : vectors) {
        const auto snapshot = torvi::json::read_text<CheckpointSnapshot>(vector.text_form);
        ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
        // Checked before the digest, so a failure shows whether the text was already wrong or only
        // the hash of it.
        EXPECT_EQ(torvi::json::value_text(*snapshot), vector.value_form);
        const auto hash = snapshot_hash(*snapshot);
        ASSERT_TRUE(hash.has_value());
        // The digest is compared as text, in lower case. The receipt check relies on the same
        // spelling, as a content hash in capitals is refused there.
        EXPECT_EQ(*hash, vector.digest);
    }
}

}  // namespace
}  // namespace torvi_client::reviews::receipt_checks_test
