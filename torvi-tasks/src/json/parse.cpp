/*
 * Turns JSON text into either of two trees, and converts one tree into the other. Both parsers
 * first refuse bytes that nlohmann would let through, then run its SAX parser with a builder.
 * TreeBuilder gathers finished children and assembles a container when it closes, while DomBuilder
 * creates a container in its final place and fills it there. A builder stops the read by returning
 * false from an event and keeps flags that tell why, so the parse functions look at the depth flag
 * before the parser's own result.
 */
#include "torvi/json/parse.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/scratch_stack.h"

namespace torvi::json {
namespace {

// Builds our tree from nlohmann's SAX events. The children of every open
// container wait on a scratch stack (one for elements, one for members) and
// move into an array or object of exactly their number when it closes, since
// the text never says how many there will be.
class TreeBuilder {
  public:
    explicit TreeBuilder(std::size_t depth_limit) : depth_limit_(depth_limit) {}

    bool null() { return add(Value(nullptr)); }
    bool boolean(bool b) { return add(Value(b)); }
    bool number_integer(std::int64_t i) { return add(Value(i)); }
    bool number_unsigned(std::uint64_t u) { return add(Value(u)); }
    // Keeps the number as it was spelled instead of the double, so 1.50 does not turn into 1.5.
    bool number_float(double, const std::string& lexeme) { return add(Value(Float{lexeme})); }
    bool string(std::string& s) { return add(Value(std::move(s))); }
    bool binary(nlohmann::json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(true); }
    // Keys wait on a stack because an object may open before the outer key has its value. In
    // {"a":{"b":1}} both "a" and "b" are waiting when 1 arrives; 1 takes "b", and the closed inner
    // object takes "a".
    bool key(std::string& k) {
        pending_keys_.push_back(std::move(k));
        return true;
    }
    // The container is popped before add runs, so that the finished object goes to its parent
    // rather than to itself.
    bool end_object() {
        const Open closing = open_.back();
        open_.pop_back();
        return add(Value(members_.take(members_.size() - closing.first)));
    }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() {
        const Open closing = open_.back();
        open_.pop_back();
        // Takes only the children pushed since this array opened. In [1,[2,3]] the inner array
        // starts at 1 and closes with 3 elements waiting, so it takes 2; it is then pushed itself,
        // and the outer array also takes 2.
        return add(Value(elements_.take(elements_.size() - closing.first)));
    }

    // Sorts the failure by the wording of nlohmann's message, so a change in that wording changes
    // the detail given here. The order of the tests matters when a message fits several, and one
    // that fits none is plain malformed JSON. Only trailing characters change the kind of failure;
    // the others keep the initial syntax error.
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& error) {
        const std::string what = error.what();
        position_ = position;
        if (what.find("; expected end of input") != std::string::npos) {
            failure_ = ReadFailure::trailing_characters;
            detail_ = "after the value";
        } else if (what.find("UTF-8") != std::string::npos) {
            detail_ = "invalid UTF-8";
        } else if (what.find("surrogate") != std::string::npos) {
            detail_ = "lone surrogate";
        } else if (what.find("control character") != std::string::npos) {
            detail_ = "unescaped control character in a string";
        } else if (what.find("number") != std::string::npos) {
            detail_ = "malformed number";
        } else {
            detail_ = "malformed JSON";
        }
        return false;
    }

    // A non-empty detail marks a failed read, so it is tested before the root is handed over. The
    // root is moved out, which makes this a call to make once.
    Read<Value> finish(std::size_t input_size) {
        if (!detail_.empty()) {
            // nlohmann counts the position one past the offending byte.
            const std::size_t at = position_ > 0 ? position_ - 1 : 0;
            // For "[1,]" the position is 4 and the message names byte 3, the bracket. When the
            // text ends too early, the byte is capped at the input's size.
            return fail(failure_,
                        detail_ + " at byte " + std::to_string(at < input_size ? at : input_size));
        }
        if (!done_) return fail(ReadFailure::syntax_error, "malformed JSON");
        return std::move(root_);
    }

  private:
    // An open container: where its children start on their scratch stack.
    struct Open {
        bool object;
        std::size_t first;
    };

    bool open(bool object) {
        // Tested before the push, so a limit of 2 accepts [[]] and refuses the third bracket of
        // [[[]]]. Scalars do not count as a level.
        if (open_.size() >= depth_limit_) {
            detail_ = "nesting deeper than " + std::to_string(depth_limit_) + " levels";
            depth_failed_ = true;
            return false;
        }
        // Records how many children already wait on the stack this container will use; they belong
        // to the containers around it.
        open_.push_back({object, object ? members_.size() : elements_.size()});
        return true;
    }

    bool add(Value value) {
        // With nothing open, the value is the whole document. Containers come through here only on
        // closing, so done_ is not set by an outermost container that is still open.
        if (open_.empty()) {
            root_ = std::move(value);
            done_ = true;
        } else if (!open_.back().object) {
            elements_.push(std::move(value));
        } else {
            // The innermost object's current key is on top, since deeper objects have used up
            // theirs by the time this value is complete.
            members_.push(Member{std::move(pending_keys_.back()), std::move(value)});
            pending_keys_.pop_back();
        }
        return true;
    }

    std::size_t depth_limit_ = max_depth;
    std::vector<Open> open_;
    ScratchStack<Value> elements_;
    ScratchStack<Member> members_;
    std::vector<std::string> pending_keys_;
    Value root_;
    bool done_ = false;
    bool depth_failed_ = false;
    ReadFailure failure_ = ReadFailure::syntax_error;
    std::string detail_;
    std::size_t position_ = 0;

  public:
    bool depth_failed() const { return depth_failed_; }
};

// Builds an nlohmann value from the SAX events, refusing to open a container deeper than the
// limit. Strings and keys move in rather than being copied, and a member repeated in one object
// either replaces the earlier one or, when repeats are refused, ends the read.
class DomBuilder {
  public:
    DomBuilder(nlohmann::json& root, std::size_t depth_limit, Repeated repeated)
        : root_(root), depth_limit_(depth_limit), repeated_(repeated) {}

    bool null() { return add(nullptr); }
    bool boolean(bool b) { return add(b); }
    bool number_integer(std::int64_t i) { return add(i); }
    bool number_unsigned(std::uint64_t u) { return add(u); }
    bool number_float(double d, const std::string&) { return add(d); }
    bool string(std::string& s) { return add(std::move(s)); }
    bool binary(nlohmann::json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(nlohmann::json::value_t::object); }
    bool key(std::string& k) {
        auto& object = *open_.back()->get_ptr<nlohmann::json::object_t*>();
        // The member is created as null before its value is read. For a repeated key try_emplace
        // keeps the existing member, and place then overwrites it, so the last value wins when
        // repeats are allowed.
        auto [at, inserted] = object.try_emplace(std::move(k));
        if (!inserted && repeated_ == Repeated::refuse) {
            errored_ = true;
            return false;
        }
        // Valid for the very next value. A nested object will point it at its own members, but by
        // then place has already used it.
        member_ = &at->second;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(nlohmann::json::value_t::array); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        errored_ = true;
        return false;
    }

    bool depth_failed() const { return depth_failed_; }
    bool is_errored() const { return errored_; }

  private:
    // The new value's place: the root, the open array's next element, or the member just keyed.
    template <class V>
    nlohmann::json* place(V&& value) {
        if (open_.empty()) {
            root_ = nlohmann::json(std::forward<V>(value));
            return &root_;
        }
        // get_ptr gives null when the open container is not an array, which leaves only the object
        // case below.
        if (auto* array = open_.back()->get_ptr<nlohmann::json::array_t*>()) {
            array->emplace_back(std::forward<V>(value));
            return &array->back();
        }
        *member_ = nlohmann::json(std::forward<V>(value));
        return member_;
    }

    template <class V>
    bool add(V&& value) {
        place(std::forward<V>(value));
        return true;
    }

    bool open(nlohmann::json::value_t type) {
        if (open_.size() >= depth_limit_) {
            depth_failed_ = true;
            return false;
        }
        // A json made from a value_t is an empty container of that type. It is put in place first,
        // and its children are then added through the stored pointer.
        open_.push_back(place(type));
        return true;
    }

    // Nothing has to be moved, because the container was filled where it stands.
    bool close() {
        open_.pop_back();
        return true;
    }

    nlohmann::json& root_;
    std::size_t depth_limit_;
    Repeated repeated_;
    // The open containers, outermost first: only the innermost grows, so none of them moves.
    std::vector<nlohmann::json*> open_;
    nlohmann::json* member_ = nullptr;
    bool depth_failed_ = false;
    bool errored_ = false;
};

// What nlohmann would let through although it is not JSON text: a failure, or none.
std::optional<ReadError> refused_bytes(std::string_view text) {
    // nlohmann would skip a byte order mark; JSON text here never has one.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail(ReadFailure::syntax_error, "byte order mark at byte 0").error();
    // nlohmann takes a NUL byte for the end of input, which would let anything
    // after one pass unseen; a raw NUL is never valid JSON text.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail(ReadFailure::syntax_error, "NUL byte at byte " + std::to_string(nul)).error();
    return std::nullopt;
}

}  // namespace

Read<Value> parse(std::string_view text, std::size_t depth_limit) {
    // Runs before the parser, so these refusals win over any syntax error elsewhere in the text.
    if (auto refused = refused_bytes(text)) return std::unexpected(std::move(*refused));
    TreeBuilder builder(depth_limit);
    bool accepted = false;
    try {
        accepted = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                             nlohmann::json::input_format_t::json,
                                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception&) {
        return fail(ReadFailure::syntax_error, "malformed JSON");
    }
    // A refused container also makes sax_parse return false, so depth is tested first to keep its
    // own message.
    if (builder.depth_failed()) {
        return fail(ReadFailure::syntax_error,
                    "nesting deeper than " + std::to_string(depth_limit) + " levels");
    }
    if (!accepted) {
        auto result = builder.finish(text.size());
        // A rejected text must not yield a value, even if the builder had completed a root without
        // recording an error.
        if (result) return fail(ReadFailure::syntax_error, "malformed JSON");
        return result;
    }
    return builder.finish(text.size());
}

// Builds an nlohmann tree under the same byte and depth rules as parse. Other failures, a refused
// repeat among them, are reported as malformed JSON without a position.
Read<nlohmann::json> parse_nlohmann(std::string_view text, std::size_t depth_limit,
                                    Repeated repeated) {
    if (auto refused = refused_bytes(text)) return std::unexpected(std::move(*refused));
    nlohmann::json root;
    DomBuilder builder(root, depth_limit, repeated);
    bool accepted = false;
    try {
        accepted = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                             nlohmann::json::input_format_t::json,
                                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception&) {
        accepted = false;
    }
    if (builder.depth_failed()) {
        return fail(ReadFailure::syntax_error,
                    "nesting deeper than " + std::to_string(depth_limit) + " levels");
    }
    if (!accepted || builder.is_errored()) return fail(ReadFailure::syntax_error, "malformed JSON");
    return root;
}

namespace {

// Copies an nlohmann value into our tree. The depth is the number of containers around the value,
// and the first child that fails ends the whole conversion.
Read<Value> convert(const nlohmann::json& value, std::size_t depth) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null:
        case T::discarded:
            return Value(nullptr);
        case T::boolean:
            return Value(value.get<bool>());
        case T::number_integer:
            return Value(value.get<std::int64_t>());
        case T::number_unsigned:
            return Value(value.get<std::uint64_t>());
        case T::number_float:
            // nlohmann writes an infinity (from an overflowing literal) as null.
            if (!std::isfinite(value.get<double>())) return Value(nullptr);
            // The double has no original spelling left, so the text nlohmann would write for it
            // becomes the lexeme.
            return Value(Float{value.dump()});
        case T::string:
            return Value(value.get<std::string>());
        case T::binary:
            return fail(ReadFailure::invalid_type, "binary, expected JSON");
        case T::array:
        case T::object:
            break;
    }
    // Only containers get this far, so a scalar inside max_depth containers still passes. The
    // outermost container has depth 0, which allows exactly max_depth levels, as the default limit
    // of TreeBuilder does.
    if (depth >= max_depth) {
        return fail(ReadFailure::syntax_error,
                    "nesting deeper than " + std::to_string(max_depth) + " levels");
    }
    if (value.is_array()) {
        Value::Array array;
        array.reserve(value.size());
        for (const auto& element : value) {
            auto converted = convert(element, depth + 1);
            if (!converted) return converted;
            array.push_back(std::move(*converted));
        }
        return Value(std::move(array));
    }
    Value::Object object;
    object.reserve(value.size());
    // nlohmann's default object is a sorted map, so members arrive in key order and not in the
    // order of the source text.
    for (const auto& [key, element] : value.items()) {
        auto converted = convert(element, depth + 1);
        if (!converted) return converted;
        object.push_back(Member{key, std::move(*converted)});
    }
    return Value(std::move(object));
}

nlohmann::json to_json(const Value& value) {
    return value.visit(
        [](const auto& held) -> nlohmann::json {
            using H = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<H, Float>) {
                try {
                    // Reads the kept spelling back into a number. A lexeme that nlohmann refuses,
                    // such as the overflowing 1e999, becomes null, in line with how convert treats
                    // an infinity.
                    return nlohmann::json::parse(held.lexeme);
                } catch (const std::exception&) {
                    return nullptr;
                }
            } else if constexpr (std::is_same_v<H, Value::Array>) {
                auto array = nlohmann::json::array();
                for (const auto& element : held) array.push_back(to_json(element));
                return array;
            } else if constexpr (std::is_same_v<H, Value::Object>) {
                auto object = nlohmann::json::object();
                // Assignment by key means that the last of several members with the same key wins.
                for (const auto& member : held) object[member.key] = to_json(member.value);
                return object;
            } else {
                return nlohmann::json(held);
            }
        });
}

}  // namespace

Read<Value> from_nlohmann(const nlohmann::json& value) {
    return convert(value, 0);
}

nlohmann::json to_nlohmann(const Value& value) {
    return to_json(value);
}

}  // namespace torvi::json
