/*
 * Validates an import request and returns a refusal code for the first rule it breaks. The
 * namespace and the number of tasks are checked first, then each task in order, then the size of
 * the whole. The tasks share one set of source keys, which is how a repeated key is found.
 */
#include "torvi_tasks/import_request.h"

#include <set>

#include "refusal_code.h"
#include "torvi/json/record.h"
#include "torvi/text/key.h"
#include "torvi/text/rules.h"
#include "torvi_tasks/valid_text.h"

namespace torvi_tasks {
namespace {

constexpr std::size_t kMaxTextBytes = 12288;

// Distinct byte for byte, untrimmed and case-sensitive.
bool all_distinct(const std::vector<std::string>& texts) {
    return std::set<std::string_view>(texts.begin(), texts.end()).size() == texts.size();
}

// Checks run in a fixed order, so a task that breaks several rules reports only the first. The set
// keeps views into the tasks' own strings, which must outlive it.
std::expected<void, std::string_view> check_task(const ImportTask& task,
                                                 std::set<std::string_view>& earlier_keys) {
    if (!torvi::text::is_key(task.source_key, 96)) return code("invalid_source_key");
    // insert reports false in second when an earlier task already used the key.
    if (!earlier_keys.insert(task.source_key).second) return code("duplicate_source_key");
    if (!valid_text(task.title, 240)) return code("invalid_task_title");
    if (!torvi::text::multiline(task.description, 4096, torvi::text::Blank::allowed)) {
        return code("invalid_task_description");
    }
    if (task.source_status && !valid_text(*task.source_status, 80)) {
        return code("invalid_source_status");
    }
    if (task.labels.size() > 12 || !all_distinct(task.labels)) return code("invalid_task_labels");
    for (const auto& label : task.labels) {
        if (!valid_text(label, 40)) return code("invalid_task_labels");
    }
    // Unlike labels, which may be absent, at least one repository key is required.
    if (task.repository_keys.empty() || task.repository_keys.size() > 16 ||
        !all_distinct(task.repository_keys)) {
        return code("invalid_repository_keys");
    }
    for (const auto& key : task.repository_keys) {
        if (!torvi::text::is_key(key, 80)) return code("invalid_repository_keys");
    }
    return {};
}

}  // namespace

std::expected<void, std::string_view> ImportRequest::validate() const {
    if (!torvi::text::is_key(source_namespace, 80)) return code("invalid_source_namespace");
    if (tasks.empty() || tasks.size() > 10) return code("invalid_import_task_count");
    std::set<std::string_view> earlier_keys;
    for (const auto& task : tasks) {
        if (auto checked = check_task(task, earlier_keys); !checked) return checked;
    }
    // Measured last, so a bad field is reported ahead of an excessive size.
    if (torvi::json::text_size(*this) > kMaxTextBytes) return code("import_payload_too_large");
    return {};
}

}  // namespace torvi_tasks
