// The release records the workspace service returns: a release, its progress,
// a plan version with its task links, the plan's import source and a release
// comment. Read only, never written. Plain values: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "torvi/json/record.h"
#include "torvi_tasks/releases/plan_change.h"

namespace torvi_tasks::releases {

// Both texts start empty and nothing here checks them, so an empty namespace or key in the reply
// reaches the caller as it came.
struct ImportSource {
    std::string namespace_;  // JSON "namespace"
    std::string key;

    bool operator==(const ImportSource&) const = default;

    // The table is a function, not a static constant, because the class counts as complete inside
    // a member function's body; there the pointers to its own members can be formed freely.
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        // The key is written out because "namespace" is a C++ keyword and cannot name a member.
        // Renaming the member leaves the JSON alone; changing this text does not.
        return json::fields(json::field("namespace", &ImportSource::namespace_),
                            json::field("key", &ImportSource::key));
    }
};

// The counts are read independently and nothing here ties one to another. They are unsigned, so a
// difference must be guarded: planned 2 minus done 3 gives 18446744073709551615, not -1.
struct ReleaseProgress {
    std::uint64_t planned = 0;
    std::uint64_t todo = 0;
    std::uint64_t in_progress = 0;
    std::uint64_t in_review = 0;
    std::uint64_t blocked = 0;
    std::uint64_t done = 0;

    bool operator==(const ReleaseProgress&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("planned", &ReleaseProgress::planned),
                            json::field("todo", &ReleaseProgress::todo),
                            json::field("in_progress", &ReleaseProgress::in_progress),
                            json::field("in_review", &ReleaseProgress::in_review),
                            json::field("blocked", &ReleaseProgress::blocked),
                            json::field("done", &ReleaseProgress::done));
    }
};

struct Release {
    std::string id;
    std::string workspace_id;
    std::string name;
    std::string purpose;
    std::string creator_user_id;
    std::int64_t plan_version = 0;
    std::int64_t created_sequence = 0;
    // Times stay as the text received, with no parsing, so comparing two of them compares
    // characters, not moments.
    std::string created_at;
    std::string updated_at;
    // Not optional, unlike progress: a release whose JSON has null here fails to read.
    ImportSource import_source;
    std::uint64_t task_count = 0;
    // None and a progress of six zeros are different values and compare unequal. Test for presence
    // before dereferencing, since dereferencing an empty optional is undefined.
    std::optional<ReleaseProgress> progress;

    // Compares the whole content, not identity: two copies of one release that differ only in
    // updated_at are unequal. Compare id to ask whether they are the same release.
    bool operator==(const Release&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("id", &Release::id),
                            json::field("workspace_id", &Release::workspace_id),
                            json::field("name", &Release::name),
                            json::field("purpose", &Release::purpose),
                            json::field("creator_user_id", &Release::creator_user_id),
                            json::field("plan_version", &Release::plan_version),
                            json::field("created_sequence", &Release::created_sequence),
                            json::field("created_at", &Release::created_at),
                            json::field("updated_at", &Release::updated_at),
                            json::field("import_source", &Release::import_source),
                            json::field("task_count", &Release::task_count),
                            json::field("progress", &Release::progress));
    }
};

// Carries the members of a plan change plus a task version, but reads through the ordinary record
// codec. The disposition may be "removed" or {"removed":null}; the {"removed":{}} form belongs to
// the plan change's own codec.
struct PlanLink {
    std::string task_id;
    std::int64_t task_version = 0;
    // The initial value serves links built in code; it is no fallback for reading, as the field is
    // not a defaulted one.
    Disposition disposition = Disposition::planned;
    std::string reason;

    bool operator==(const PlanLink&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("task_id", &PlanLink::task_id),
                            json::field("task_version", &PlanLink::task_version),
                            json::field("disposition", &PlanLink::disposition),
                            json::field("reason", &PlanLink::reason));
    }
};

struct ReleasePlan {
    std::int64_t version = 0;
    std::string name;
    std::string purpose;
    // No limit or duplicate check applies here, unlike the lists given to distinct. Equality
    // follows list order, so links A, B and links B, A make unequal plans.
    std::vector<PlanLink> links;

    bool operator==(const ReleasePlan&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("version", &ReleasePlan::version),
                            json::field("name", &ReleasePlan::name),
                            json::field("purpose", &ReleasePlan::purpose),
                            json::field("links", &ReleasePlan::links));
    }
};

struct ReleaseComment {
    std::string id;
    std::string release_id;
    std::int64_t plan_version = 0;
    // This and task_version are separate optionals. The comment request requires both or neither,
    // but this record has no validate to enforce that, so check each before use.
    std::optional<std::string> task_id;
    std::optional<std::int64_t> task_version;
    std::optional<std::string> feedback_id;
    std::string author_user_id;
    std::string body;
    std::string created_at;
    std::int64_t sequence = 0;

    bool operator==(const ReleaseComment&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("id", &ReleaseComment::id),
                            json::field("release_id", &ReleaseComment::release_id),
                            json::field("plan_version", &ReleaseComment::plan_version),
                            json::field("task_id", &ReleaseComment::task_id),
                            json::field("task_version", &ReleaseComment::task_version),
                            json::field("feedback_id", &ReleaseComment::feedback_id),
                            json::field("author_user_id", &ReleaseComment::author_user_id),
                            json::field("body", &ReleaseComment::body),
                            json::field("created_at", &ReleaseComment::created_at),
                            json::field("sequence", &ReleaseComment::sequence));
    }
};

}  // namespace torvi_tasks::releases

// Compiled once, in torvi-tasks/src/releases/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::releases::ImportSource);
// A new record in this header needs its own line here and its counterpart in that source file.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::releases::ReleaseProgress);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::releases::Release);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::releases::PlanLink);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::releases::ReleasePlan);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::releases::ReleaseComment);
