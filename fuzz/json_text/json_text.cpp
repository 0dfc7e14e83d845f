// Fuzz target for the strict text reader and the record readers on top of
// it. Beyond not crashing, every accepted input must keep the writers'
// properties: a value written and read again is the same value; a record's
// text form reads back to the same record and gives the same bytes; its size
// is what the counting sink says; its sorted dump is its value form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torvi/json/record.h"
#include "torvi_tasks/reviews/checkpoint_snapshot.h"
#include "../fuzz_target.h"

namespace json_text_fuzz {

namespace fuzzed {

namespace json = torvi::json;

enum class Mark { plain, bold_text };
constexpr auto json_units(Mark) {
    return json::units<Mark>({{Mark::plain, "plain"}, {Mark::bold_text, "bold_text"}})
        .with_object_form();
}

struct Span {
    std::uint32_t start = 0;
    std::uint32_t count = 0;
    Mark mark = Mark::plain;
    bool operator==(const Span&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("start", &Span::start), json::field("count", &Span::count),
                            json::field("mark", &Span::mark));
    }
};

struct Note {
    std::string text;
    std::optional<std::int64_t> version;
    std::optional<std::string> parent;
    std::vector<Span> spans;
    bool operator==(const Note&) const = default;
    static constexpr auto json_fields() {
        return json::fields(
            json::field("text", &Note::text), json::field("version", &Note::version),
            json::nullable_field("parent", &Note::parent), json::field("spans", &Note::spans));
    }
};

struct Attach {
    std::uint64_t size = 0;
    bool inline_image = false;
    json::Value meta;
    bool operator==(const Attach&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("size", &Attach::size),
                            json::field("inline_image", &Attach::inline_image),
                            json::field("meta", &Attach::meta));
    }
};

struct Nothing {
    bool operator==(const Nothing&) const = default;
    static constexpr auto json_fields() { return json::fields(); }
};

struct Post {
    std::variant<Note, Attach, Nothing> body;
    bool operator==(const Post&) const = default;
    static constexpr auto json_fields() {
        return json::tagged("kind", &Post::body, "note", "attach", "nothing");
    }
};

}  // namespace fuzzed

namespace {

namespace json = torvi::json;

void check(bool property) {
    if (!property) std::abort();
}

template <class R>
void check_record(std::string_view text) {
    const auto record = json::read_text<R>(text);
    if (!record) {
        check(!record.error().message().empty());
        return;
    }
    const std::string written = json::to_text(*record);
    check(json::text_size(*record) == written.size());
    const auto again = json::read_text<R>(written);
    check(again.has_value() && *again == *record);
    check(json::to_text(*again) == written);
    const auto tree = json::parse(written);
    check(tree.has_value());
    check(json::dump(json::to_nlohmann(*tree)) == json::value_text(*record));
    const auto from_value = json::read_value<R>(json::to_value(*record));
    check(from_value.has_value() && json::value_text(*from_value) == json::value_text(*record));
}

}  // namespace

TORVI_FUZZ_TARGET(data, size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = json::parse(text);
    if (value) {
        const std::string written = json::dump(*value);
        const auto again = json::parse(written);
        check(again.has_value() && *again == *value);
        check(json::dump(*again) == written);
        // The in-memory form keeps each key once and is accepted back.
        const auto in_memory = json::from_nlohmann(json::to_nlohmann(*value));
        check(in_memory.has_value());
    }
    check_record<fuzzed::Post>(text);
    check_record<fuzzed::Note>(text);
    check_record<torvi_tasks::reviews::CheckpointSnapshot>(text);
    if (auto snapshot = json::read_text<torvi_tasks::reviews::CheckpointSnapshot>(text)) {
        (void)snapshot->validate();
    }
    return 0;
}

}  // namespace json_text_fuzz
