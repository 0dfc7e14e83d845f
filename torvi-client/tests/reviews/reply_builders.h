/*
 * Builds pairs of a typed query or command and the JSON answer that belongs to it, so that the ids
 * on both sides agree from the start. The JSON comes from sample files or is written out here, and
 * request_from() turns the query or command half into its C++ type, throwing when that fails.
 * Larger answers are composed from smaller ones: page() wraps the items, sequence_of() numbers
 * them downwards and uuid_of() gives them ids from number ranges kept apart. No call leaves state
 * behind; the samples are read again on each use.
 */
#pragma once
// Valid review replies and receipts, one per query kind and command kind,
// built from the service record samples of torvi-tasks (tests/data/reviews)
// so that a test breaks exactly one field of a reply that passes. Every
// builder returns a fresh value. Test support: any thread.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/numbered_uuid.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi_client/reviews/checks.h"
#include "torvi_client/reviews/json.h"
#include "torvi_tasks/reviews/checkpoint_snapshot.h"
#include "torvi_tasks/reviews/review_mutation.h"
#include "torvi_tasks/reviews/review_query.h"

namespace torvi_client::reviews::reply_builders {

using nlohmann::json;
using torvi_tasks::reviews::CheckpointSnapshot;
using torvi_tasks::reviews::ReviewMutation;
using torvi_tasks::reviews::ReviewQuery;

// The identifiers of the samples.
inline constexpr std::string_view kWorkspace = "8e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
inline constexpr std::string_view kTask = "6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14";
inline constexpr std::string_view kRequest = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
inline constexpr std::string_view kDecision = "7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a098";
inline constexpr std::string_view kFeedback = "2b3c4d5e-6f70-4819-a2b3-c4d5e6f70819";
inline constexpr std::string_view kResolution = "c4d5e6f7-0819-4a2b-b3c4-d5e6f7081920";
inline constexpr std::string_view kRepository = "0b7e4f2a-91c3-4d5e-8f60-7a1b2c3d4e5f";
inline constexpr std::string_view kCheckpoint = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
inline constexpr std::string_view kUser = "a1b2c3d4-e5f6-4789-8abc-def012345678";
inline constexpr std::string_view kDevice = "c3d4e5f6-a7b8-4901-8cde-f01234567890";
// Also the sequence of the newest item of a built page, so the highest item sits exactly at the
// watermark and lowering the watermark by one breaks the page.
inline constexpr std::int64_t kWatermark = 100;

// A file that cannot be opened gives an empty string here, not an error; sample() is the place
// where a failure gets the file's name. Binary mode keeps the bytes free of newline translation.
inline std::string sample_text(std::string_view relative) {
    std::ifstream in(std::string(TORVI_TEST_DATA_DIR) + "/../../../torvi-tasks/tests/data/reviews/" +
                         std::string(relative),
                     std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline json sample(std::string_view relative) {
    auto parsed = parse_json(sample_text(relative));
    if (!parsed) throw std::runtime_error("unreadable sample " + std::string(relative));
    // The explicit move is needed because *parsed is no plain local variable, so returning it
    // would otherwise copy the whole document.
    return std::move(*parsed);
}

// The builders keep their numbers apart: 100 and up for requests, 200 for decisions, 300 for
// resolutions, 400 for shared repositories, 1000 for checkpoints and 2000 for their repositories.
// A new builder needs a range of its own, since duplicate ids are themselves a tested failure.
inline std::string uuid_of(int n) { return torvi_client::testing::numbered_uuid(n); }

// A query or command as the tool and the checks take it: read from its text.
template <class Request>
Request request_from(const json& value) {
    // The value has to be one the reader accepts. A malformed query therefore ends as an exception
    // in the test, before any reply check sees it.
    auto read = torvi::json::read_value<Request>(value);
    if (!read) throw std::runtime_error(read.error().message());
    return std::move(*read);
}

// ---------------------------------------------------------------- records

// The request view sample with the task snapshot the service sends.
inline json request_view() {
    auto view = sample("replies/review_request_view.json");
    auto& request = view["request"];
    // Id, version and keys are copied from the request itself, in the same key order, because the
    // checks refuse a snapshot that differs from its request in any of them.
    request["task_snapshot"] = {{"id", request["task_id"]},
                                {"workspace_id", kWorkspace},
                                {"version", request["task_version"]},
                                {"repository_keys", request["declared_repository_keys"]},
                                {"title", "Rename the parser"}};
    return view;
}

inline json decision() { return sample("replies/review_decision.json"); }

// The resolution sample with the task and workspace of its feedback.
inline json resolution() {
    auto event = sample("replies/thread_resolution_event.json");
    event["feedback_snapshot"]["task_id"] = kTask;
    event["feedback_snapshot"]["workspace_id"] = kWorkspace;
    return event;
}

inline CheckpointSnapshot snapshot() {
    // The checkpoint content is the snapshot member inside the publish command's sample, so
    // checkpoint_reply() and publish_receipt() work on the same content.
    const auto publish = sample("mutations/publish.value.json");
    return request_from<CheckpointSnapshot>(publish.at("snapshot"));
}

// A checkpoint summary of the sample task; `n` sets its id and repository.
inline json checkpoint_summary(int n, std::int64_t sequence) {
    // Each n gives its own checkpoint id, repository id and key, as lists of heads may not repeat
    // a checkpoint or a repository. For n = 2 these are uuid_of(1002), uuid_of(2002) and repo-2.
    return {{"id", uuid_of(1000 + n)},
            {"workspace_id", kWorkspace},
            {"task_id", kTask},
            {"repository_id", uuid_of(2000 + n)},
            {"repository_key", "github.com/acme/repo-" + std::to_string(n)},
            {"repository_name", "Repo " + std::to_string(n)},
            {"base_revision", std::string(40, 'a')},
            {"head_revision", std::string(40, 'b')},
            {"previous_id", nullptr},
            {"content_hash", std::string(64, 'c')},
            {"created_sequence", sequence},
            {"created_at", "2026-03-02T12:00:00Z"},
            {"publisher_user_id", kUser},
            {"publisher_device_id", kDevice},
            {"file_count", 1},
            {"additions", 2},
            {"deletions", 0}};
}

// ---------------------------------------------------------------- replies

struct Reply {
    ReviewQuery query;
    json reply;
};

// A null next_before says that no older page follows. The watermark is fixed, so items passed in
// must not have a sequence above 100.
inline json page(json items) {
    return {{"items", std::move(items)}, {"watermark", kWatermark}, {"next_before", nullptr}};
}

// Item i of a page has the sequence 100 - i, so a page is newest first.
inline std::int64_t sequence_of(int i) { return kWatermark - i; }

// The sequences run 100, 99 and so on, which leaves room for 100 items; item 100 would get
// sequence 0, which the checks refuse. The task id stays the sample's and has to equal the kTask
// of the query.
inline Reply requests_reply(int count = 2) {
    json items = json::array();
    for (int i = 0; i < count; ++i) {
        auto item = request_view();
        item["request"]["id"] = uuid_of(100 + i);
        item["request"]["created_sequence"] = sequence_of(i);
        items.push_back(std::move(item));
    }
    return {request_from<ReviewQuery>({{"kind", "requests"}, {"task_id", kTask}}), page(std::move(items))};
}

inline Reply request_reply() {
    return {request_from<ReviewQuery>({{"kind", "request"}, {"request_id", kRequest}}), request_view()};
}

inline Reply decision_reply() {
    return {request_from<ReviewQuery>({{"kind", "decision"}, {"decision_id", kDecision}}),
            {{"decision", decision()}}};
}

inline Reply resolution_event_reply() {
    return {request_from<ReviewQuery>(
                {{"kind", "thread_resolution_event"}, {"resolution_id", kResolution}}),
            {{"resolution", resolution()}}};
}

inline Reply decisions_reply(int count = 2) {
    json items = json::array();
    for (int i = 0; i < count; ++i) {
        auto item = decision();
        item["id"] = uuid_of(200 + i);
        item["created_sequence"] = sequence_of(i);
        items.push_back(std::move(item));
    }
    return {request_from<ReviewQuery>({{"kind", "decisions"}, {"request_id", kRequest}}),
            page(std::move(items))};
}

inline Reply thread_resolution_reply() {
    auto state = sample("replies/thread_resolution.json");
    // The event has to agree with the state around it in feedback id, feedback version, resolution
    // version and resolved flag, so the two samples must change together.
    state["latest"] = resolution();
    return {request_from<ReviewQuery>({{"kind", "thread_resolution"}, {"feedback_id", kFeedback}}),
            std::move(state)};
}

inline Reply thread_resolutions_reply(int count = 2) {
    json items = json::array();
    for (int i = 0; i < count; ++i) {
        auto item = resolution();
        item["id"] = uuid_of(300 + i);
        item["created_sequence"] = sequence_of(i);
        items.push_back(std::move(item));
    }
    return {request_from<ReviewQuery>({{"kind", "thread_resolutions"}, {"feedback_id", kFeedback}}),
            page(std::move(items))};
}

inline json shared_repository(int n) {
    auto repository = sample("replies/shared_repository.json");
    repository["id"] = uuid_of(400 + n);
    repository["key"] = "github.com/acme/repo-" + std::to_string(n);
    repository["name"] = "Repo " + std::to_string(n);
    return repository;
}

inline Reply repositories_reply(int count = 2) {
    json items = json::array();
    for (int i = 0; i < count; ++i) items.push_back(shared_repository(i));
    return {request_from<ReviewQuery>({{"kind", "repositories"}}), {{"items", std::move(items)}}};
}

inline Reply task_reply(int count = 2) {
    json items = json::array();
    for (int i = 0; i < count; ++i) items.push_back(checkpoint_summary(i, sequence_of(i)));
    return {request_from<ReviewQuery>({{"kind", "task"}, {"task_id", kTask}}), page(std::move(items))};
}

// Sequences count up from 1 because a list of 128 heads is tested, and sequence_of() would reach 0
// at the item with index 100.
inline Reply heads_reply(int count = 2) {
    json items = json::array();
    // Heads keep no order; each has its own sequence.
    for (int i = 0; i < count; ++i) items.push_back(checkpoint_summary(i, 1 + i));
    json task = {{"id", kTask},
                 {"workspace_id", kWorkspace},
                 {"version", 3},
                 {"title", "Rename the parser"},
                 {"assignee_user_id", kUser},
                 {"repository_keys", {"github.com/acme/app", "github.com/acme/lib"}}};
    return {request_from<ReviewQuery>({{"kind", "heads"}, {"task_id", kTask}}),
            {{"items", std::move(items)}, {"task", std::move(task)}}};
}

inline Reply checkpoint_reply() {
    const auto content = snapshot();
    auto published = checkpoint_summary(0, 7);
    published["id"] = kCheckpoint;
    // The revisions, the hash and the file count are taken from the content, because the checks
    // compare the summary with the snapshot it describes. A change to the sample is followed
    // without an edit here.
    published["base_revision"] = content.task.base_revision;
    published["head_revision"] = content.task.head_revision;
    // The sample content holds a comparison with a previous checkpoint, and the checks then demand
    // a previous id. The number 1999 lies outside the ids that checkpoint_summary() hands out in
    // these tests.
    published["previous_id"] = uuid_of(1999);
    published["content_hash"] = *snapshot_hash(content);
    published["file_count"] = content.task.files.size();
    return {request_from<ReviewQuery>({{"kind", "checkpoint"}, {"checkpoint_id", kCheckpoint}}),
            {{"checkpoint", std::move(published)}, {"snapshot", torvi::json::to_value(content)}}};
}

inline json context_line(int n) {
    return {{"old_line", n}, {"new_line", n}, {"kind", "context"}, {"text", "line " + std::to_string(n)}};
}

// Counts the bytes of the written text, which is the measure the size limit of a context reply is
// tested in.
inline std::uint64_t compact_size(const json& value) {
    torvi::json::CountingSink size;
    torvi::json::write_value(size, value);
    return size.bytes();
}

// The feedback id and version 7 stand in both query and reply and have to stay equal.
inline Reply context_reply(int lines = 3) {
    json excerpt = json::array();
    for (int i = 1; i <= lines; ++i) excerpt.push_back(context_line(i));
    return {request_from<ReviewQuery>(
                {{"kind", "context"}, {"feedback_id", kFeedback}, {"feedback_version", 7}}),
            {{"feedback_id", kFeedback},
             {"feedback_version", 7},
             {"anchor", {{"kind", "code"}, {"file_index", 0}, {"line_start", 2}}},
             {"truncated", false},
             {"excerpt", std::move(excerpt)}}};
}

// A context reply whose compact text has exactly `bytes` bytes, by the
// length of its first line's text (ASCII, one byte a character).
inline Reply context_reply_of_size(std::uint64_t bytes) {
    auto made = context_reply(1);
    auto& text = made.reply["excerpt"][0]["text"];
    const auto base = compact_size(made.reply) - text.get_ref<const std::string&>().size();
    // The letter x needs no escape in JSON, so each one adds exactly one byte. The wanted size
    // must not be below the base, or the unsigned subtraction wraps round to a huge length.
    text = std::string(bytes - base, 'x');
    return made;
}

// ---------------------------------------------------------------- receipts

struct Receipt {
    ReviewMutation command;
    json receipt;
};

// The kind is the stem of the sample's file name: "publish" reads mutations/publish.value.json.
inline ReviewMutation command(std::string_view kind) {
    return request_from<ReviewMutation>(sample("mutations/" + std::string(kind) + ".value.json"));
}

inline Receipt request_review_receipt() {
    return {command("request_review"),
            {{"request_id", kRequest},
             {"action", "review_requested"},
             {"task_id", kTask},
             {"coverage_hash", std::string(64, 'e')}}};
}

inline Receipt decide_review_receipt() {
    return {command("decide_review"),
            {{"decision_id", kDecision}, {"task_id", kTask}, {"action", "review_decided"}, {"request_id", kRequest}}};
}

// The versions and the flag are written out here and not read from the command, so an edit of the
// command sample has to be repeated here by hand.
inline Receipt set_thread_resolution_receipt() {
    return {command("set_thread_resolution"),
            {{"resolution_id", kResolution},
             {"task_id", kTask},
             {"action", "thread_resolution_set"},
             {"feedback_id", kFeedback},
             {"feedback_version", 4},
             {"resolution_version", 1},
             {"resolved", true}}};
}

inline Receipt register_repository_receipt() {
    return {command("register_repository"), {{"repository_id", kRepository}, {"action", "registered"}}};
}

inline Receipt publish_receipt() {
    auto made = command("publish");
    const auto& publish = std::get<ReviewMutation::Publish>(made.kind);
    // The hash has to be taken before the return. The braces are evaluated from left to right, so
    // the command has been moved away by the time the receipt is built, and publish refers into
    // that command.
    const auto hash = *snapshot_hash(publish.snapshot);
    return {std::move(made),
            {{"checkpoint_id", kCheckpoint},
             {"action", "published"},
             {"task_id", kTask},
             {"repository_id", kRepository},
             {"content_hash", hash}}};
}

inline Receipt comment_receipt() {
    return {command("comment"),
            {{"feedback_id", kFeedback}, {"action", "commented"}, {"task_id", kTask}, {"checkpoint_id", kCheckpoint}}};
}

}  // namespace torvi_client::reviews::reply_builders
