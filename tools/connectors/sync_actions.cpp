// The probe's synchronisation: scripted connector replies from a file, the
// printed log of the calls, and passes run one after another.
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "probe.h"
#include "torvi/json/record.h"
#include "torvi/platform/private_files.h"
#include "torvi/platform/runtime.h"

namespace torvi::connectors_probe {
namespace {

using nlohmann::json;
using torvi_client::connector::CommandFailure;
using torvi_client::connector::FailureKind;
using Answer = torvi::testing::FakeWorkspaceClient::Answer;

// Runs synchronisation passes against the fake client and logs the connector calls they cause. The
// replies file is turned into queued answers under the names listed here, and a callback turns
// each call into a JSON line. Those lines are held back until print_first releases them, after
// which they go straight out. The callback and both printing functions share one lock, one flag
// and one waiting list, so scripting must come before the engine opens and print_first before the
// passes.
constexpr const char* kCalls[] = {"register_session", "bind_session", "record_delivery_receipt"};
// The reads' failures are sentences alone.
constexpr const char* kReads[] = {"review_query", "group_context_page"};

// Comparing a JSON value with a word is false for any other type, so a null or numeric kind also
// ends at nullopt and answer_of refuses the entry.
std::optional<FailureKind> kind_of(const json& word) {
    if (word == "unavailable") return FailureKind::Unavailable;
    if (word == "unauthorized") return FailureKind::Unauthorized;
    if (word == "stale") return FailureKind::Stale;
    if (word == "rejected") return FailureKind::Rejected;
    return std::nullopt;
}

// A failure keeps a view of its sentence: the file's sentences live as long
// as the process.
std::string_view kept(std::string sentence) {
    // A deque leaves its elements in place when it grows at the end. A vector would move the
    // strings on reallocation and leave the views already handed out dangling.
    static std::deque<std::string> sentences;
    return sentences.emplace_back(std::move(sentence));
}

// Accepts an object with exactly one key. {"ok":5} answers with 5; a read fails with
// {"failure":"busy"}, any other call with {"failure":{"kind":"stale","sentence":"busy"}}. Every
// other shape gives nullopt.
std::optional<Answer> answer_of(const json& entry, bool read) {
    if (!entry.is_object() || entry.size() != 1) return std::nullopt;
    if (entry.contains("ok")) return Answer(entry["ok"]);
    if (read) {
        // A missing key is replaced by null, which then fails the type test; operator[] on a const
        // object must not be given an absent key.
        const json& sentence = entry.contains("failure") ? entry["failure"] : json();
        if (!sentence.is_string()) return std::nullopt;
        // A read's entry has no kind, so its failure is always given as Unavailable.
        return Answer(std::unexpected(
            CommandFailure(FailureKind::Unavailable, kept(sentence.get<std::string>()))));
    }
    const json& failure = entry.contains("failure") ? entry["failure"] : json();
    if (!failure.is_object()) return std::nullopt;
    const auto kind = kind_of(failure.value("kind", json()));
    const json sentence = failure.value("sentence", json());
    if (!kind || !sentence.is_string()) return std::nullopt;
    return Answer(std::unexpected(CommandFailure(*kind, kept(sentence.get<std::string>()))));
}

// Guards standard output together with the flag and the list below; a whole line is written under
// one hold.
std::mutex output;
// The calls made before the first line is out wait for it.
bool calls_shown = false;
// Kept in order of arrival until print_first empties it.
std::vector<std::string> calls_waiting;

}  // namespace

// Answers are handed to the client as the file is walked, so a false return can leave it partly
// scripted; sync then gives up without using it.
bool script_replies(torvi::testing::FakeWorkspaceClient& client, const std::string& file) {
    auto text = torvi::platform::read_bounded_file(file, 16 * 1024 * 1024);
    if (!text) return false;
    // With exceptions turned off, text that does not parse yields a discarded value, which is not
    // an object, so the next test covers both cases.
    const json replies = json::parse(*text, nullptr, false);
    if (!replies.is_object()) return false;
    std::vector<std::pair<std::string, bool>> names;
    for (const char* name : kCalls) names.emplace_back(name, false);
    for (const char* name : kReads) names.emplace_back(name, true);
    for (const auto& [name, read] : names) {
        if (!replies.contains(name)) continue;
        const json& list = replies[name];
        // An empty list is refused because there would be no last reply to fall back on.
        if (!list.is_array() || list.empty()) return false;
        // Of three replies, the first two are queued with answer and the third goes to
        // answer_otherwise; a single reply goes straight to answer_otherwise.
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto answer = answer_of(list[i], read);
            if (!answer) return false;
            // The last reply answers every later call.
            if (i + 1 == list.size()) {
                client.answer_otherwise(name, std::move(*answer));
            } else {
                client.answer(name, std::move(*answer));
            }
        }
    }
    client.on_connector_call([](const torvi::testing::FakeWorkspaceClient::ConnectorCall& call) {
        // The members in this order; the body in its value form.
        const std::string line =
            R"({"call":)" + json(call.name).dump() + R"(,"key":)" + (call.key ? json(*call.key) : json(nullptr)).dump() +
            R"(,"target":)" + (call.target ? json(*call.target) : json(nullptr)).dump() +
            R"(,"group":)" + (call.group ? "true" : "false") + R"(,"body":)" + call.body.dump() +
            "}";
        // The flag is tested and the line stored under the same hold, so a call cannot slip into
        // the list after print_first has emptied it.
        std::lock_guard lock(output);
        if (calls_shown) {
            std::cout << line << std::endl;
        } else {
            calls_waiting.push_back(line);
        }
    });
    return true;
}

void print_line(const std::string& line) {
    std::lock_guard lock(output);
    std::cout << line << std::endl;
}

void print_first(const std::string& line) {
    std::lock_guard lock(output);
    if (!line.empty()) std::cout << line << std::endl;
    // Flushing the list and setting the flag happen under one hold, which keeps earlier calls
    // ahead of later ones.
    for (const auto& waiting : calls_waiting) std::cout << waiting << std::endl;
    calls_waiting.clear();
    calls_shown = true;
}

int sync(const std::string& directory, const std::string& view_file, const std::string& passes,
         const std::string& replies) {
    auto client = client_of(view_file);
    if (!client) return 1;
    // Done before the engine opens, so calls made while opening already find their replies and are
    // logged.
    if (!replies.empty() && !script_replies(*client, replies))
        return fail("The replies file could not be read.");
    int count = 0;
    try {
        // stoi throws both for text that does not start with a number and for one outside int's
        // range. A count of zero or less runs no pass and still prints the view.
        count = std::stoi(passes);
    } catch (...) {
        return fail("The number of passes could not be read.");
    }
    auto engine = torvi_connectors::Engine::open(directory, client);
    if (!engine) return fail(engine.error().sentence());
    // There is no first line here; the call only releases what was held during opening and lets
    // later calls print at once.
    print_first({});
    torvi::platform::Runtime runtime;
    for (int i = 0; i < count; ++i) {
        // Blocks until the pass is over, so passes never overlap, and the first failure ends the
        // command before the remaining ones.
        auto done = runtime.block_on(engine->sync_once());
        if (!done) return fail(done.error().sentence());
    }
    torvi::json::StringSink sink;
    sink.append(std::string_view(R"({"ok":true,"connections":)"));
    torvi::json::write_text(sink, engine->view());
    sink.append('}');
    print_line(sink.take());
    return 0;
}

}  // namespace torvi::connectors_probe
