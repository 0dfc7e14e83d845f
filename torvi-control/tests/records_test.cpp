/*
 * Checks how control records turn into JSON text and back. The encoders must give exact bytes,
 * since the size limits are counted on them; the readers are run over tables of small variations
 * on a text that reads. Requests and endpoint files are held to their exact keys, while responses
 * may lack fields or carry unknown ones. decode_endpoint reads from an open descriptor, so its
 * cases go through a real file.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include "frame.h"
#include "test_support.h"
#include "torvi/control/records.h"
#include "torvi/control/sentences.h"

namespace torvi_control::records_test {
namespace {

using testing::TempDir;

const std::string kCapability(64, 'a');

TEST(ControlRecords, WriteCompactlyInDeclarationOrder) {
    EXPECT_EQ(
        encode(Response::failure("request_timeout", "The request frame was not received in time.")),
        R"({"ok":false,"result":null,"error":{"code":"request_timeout","message":"The request frame was not received in time."}})");
    // Record fields keep their declared order and an absent error is written as null, but the keys
    // inside a JsonValue come out sorted: b and a become a and b.
    EXPECT_EQ(encode(Response::success(JsonValue{{"b", 1}, {"a", nullptr}})),
              R"({"ok":true,"result":{"a":null,"b":1},"error":null})");
    // UTF-8 text passes through unescaped, while the newline becomes a backslash and an n.
    EXPECT_EQ(
        encode(Envelope{kCapability, Request{"status", JsonValue{{"z", true}, {"m", "é\n"}}}}),
        R"({"capability":")" + kCapability +
            R"(","request":{"operation":"status","payload":{"m":"é\n","z":true}}})");
    EXPECT_EQ(encode(Endpoint{"/tmp/torvi-control-AbC123/control.sock", kCapability}),
              R"({"socket_path":"/tmp/torvi-control-AbC123/control.sock","capability":")" +
                  kCapability + "\"}");
}

TEST(ControlRecords, EncodeBoundedAcceptsExactlyTheLimit) {
    Envelope envelope{kCapability, Request{"x", ""}};
    // With an empty payload string the text is 122 bytes, both quotes included. Each p then adds
    // exactly one byte, so kMaxRequest - 122 of them land on the limit and one more passes it.
    std::size_t bare = encode(envelope).size();
    envelope.request.payload = std::string(frame::kMaxRequest - bare, 'p');
    auto at_limit = encode_bounded(envelope, frame::kMaxRequest);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->size(), frame::kMaxRequest);
    envelope.request.payload = std::string(frame::kMaxRequest - bare + 1, 'p');
    EXPECT_EQ(encode_bounded(envelope, frame::kMaxRequest), std::unexpected(TooLarge{}));
    // The text would be {"ok":true,"result":null,"error":null}, 38 bytes against a limit of 10.
    EXPECT_EQ(encode_bounded(Response::success(nullptr), 10), std::unexpected(TooLarge{}));
}

TEST(ControlRecords, RequestSideIsStrictResponseSideLenient) {
    const std::string envelope_prefix = R"({"capability":")" + kCapability + R"(","request":)";
    // An explicit null payload reads, but a missing one does not. The array form gives the fields
    // by position, and its trailing space is allowed where other trailing text is not.
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    } envelopes[] = {
        {"plain", envelope_prefix + R"({"operation":"status","payload":{}}})", true},
        {"null payload", envelope_prefix + R"({"operation":"status","payload":null}})", true},
        {"array forms", "[\"" + kCapability + R"(",["status",[1,2]]] )", true},
        {"missing payload", envelope_prefix + R"({"operation":"status"}})", false},
        {"extra key", envelope_prefix + R"({"operation":"status","payload":1},"x":1})", false},
        {"extra key inside request",
         envelope_prefix + R"({"operation":"status","payload":1,"x":1}})", false},
        {"repeated key", envelope_prefix + R"({"operation":"a","operation":"b","payload":1}})",
         false},
        {"trailing text", envelope_prefix + R"({"operation":"status","payload":1}} x)", false},
    };
    for (const auto& c : envelopes) EXPECT_EQ(read_envelope(c.text).has_value(), c.reads) << c.name;

    // An empty expected means that the text must not read. Leniency covers unknown keys and a
    // missing or null result or error; ok itself, the message of an error and unrepeated keys are
    // still required.
    struct ResponseCase {
        const char* name;
        std::string text;
        std::optional<Response> expected;
    } responses[] = {
        {"only ok", R"({"ok":true})", Response{true, std::nullopt, std::nullopt}},
        {"error null", R"({"ok":false,"result":null,"error":null})",
         Response{false, std::nullopt, std::nullopt}},
        {"extra keys skipped", R"({"ok":false,"x":[1],"error":{"code":"c","message":"m","y":2}})",
         Response::failure("c", "m")},
        {"result kept", R"({"ok":true,"result":{"a":[1,"b"]}})",
         Response::success(JsonValue{{"a", {1, "b"}}})},
        {"without ok", R"({"result":1})", std::nullopt},
        {"error without message", R"({"ok":false,"error":{"code":"c"}})", std::nullopt},
        {"repeated key", R"({"ok":true,"result":1,"result":2})", std::nullopt},
        {"not an object", R"("ok")", std::nullopt},
    };
    for (const auto& c : responses) {
        auto read = read_response(c.text);
        EXPECT_EQ(read.has_value(), c.expected.has_value()) << c.name;
        if (read && c.expected) {
            EXPECT_EQ(*read, *c.expected) << c.name;
        }
    }
}

std::expected<Endpoint, std::string> decode_text(const TempDir& temp, const std::string& content) {
    // Each case rewrites the same file and opens it anew, so reading starts at its first byte.
    testing::write_file(temp / "endpoint.json", content, 0600);
    return decode_endpoint(
        FileHandle(::open((temp / "endpoint.json").c_str(), O_RDONLY | O_CLOEXEC)));
}

TEST(DecodeEndpoint, BoundsTheFileAndChecksTheCapability) {
    TempDir temp;
    const std::string good = encode(Endpoint{"/tmp/s/control.sock", kCapability});
    std::string upper(64, 'A');
    // good is 117 bytes long, so 3979 spaces bring it to 4096 and 3980 to 4097. Spaces after the
    // object are valid JSON, which leaves the size as the only difference. Text that does not
    // parse into exactly the two fields gives invalid_endpoint, while an oversized file or a
    // capability that is not 64 hexadecimal digits gives the privacy sentence.
    struct Case {
        const char* name;
        std::string content;
        std::string expected;  // "ok" or the sentence
    } cases[] = {
        {"valid", good, "ok"},
        {"padded to 4096 bytes", good + std::string(4096 - good.size(), ' '), "ok"},
        {"4097 bytes", good + std::string(4097 - good.size(), ' '),
         std::string(sentences::privacy)},
        {"upper-case capability", encode(Endpoint{"/tmp/s/control.sock", upper}), "ok"},
        {"63 characters", encode(Endpoint{"/tmp/s/control.sock", std::string(63, 'a')}),
         std::string(sentences::privacy)},
        {"a letter g", encode(Endpoint{"/tmp/s/control.sock", std::string(63, 'a') + "g"}),
         std::string(sentences::privacy)},
        {"additional key", good.substr(0, good.size() - 1) + R"(,"pid":7})",
         std::string(sentences::invalid_endpoint)},
        {"not JSON", "socket_path=/tmp/s", std::string(sentences::invalid_endpoint)},
        {"empty", "", std::string(sentences::invalid_endpoint)},
        {"array form", R"(["/tmp/s/control.sock",")" + kCapability + "\"]", "ok"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_text(temp, c.content);
        EXPECT_EQ(decoded ? std::string("ok") : decoded.error(), c.expected) << c.name;
    }
    // A handle without a descriptor is reported as unavailable, apart from both complaints about
    // content.
    EXPECT_EQ(decode_endpoint(FileHandle(-1)),
              std::unexpected(std::string(sentences::unavailable)));
}

TEST(RandomCapability, IsSixtyFourLowerCaseHexadecimalDigitsAndNewEachTime) {
    auto first = random_capability();
    auto second = random_capability();
    ASSERT_TRUE(first && second);
    for (const auto& capability : {*first, *second}) {
        EXPECT_EQ(capability.size(), 64u);
        EXPECT_EQ(capability.find_first_not_of("0123456789abcdef"), std::string::npos)
            << capability;
    }
    // 64 hexadecimal digits carry 256 bits, so an equal pair would mean a fixed or reused value
    // and not chance.
    EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace torvi_control::records_test
