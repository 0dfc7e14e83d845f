// `torvi bridge mcp` as a program against the stand-in engine: the golden
// exchanges under data/mcp, the frame limits, a closed output, the tool
// deadlines as outcomes and the image transfers, whole and refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_program.h"
#include "torvi/crypto/base64.h"
#include "torvi/crypto/sha256.h"
#include "torvi/json/parse.h"
#include "torvi/testing/bridge_engine.h"
#include "torvi/testing/children.h"
#include "torvi/testing/temp_directory.h"
#include "torvi/version.h"
#include "torvi_bridge/protocol/mcp.h"
#include "torvi_bridge/protocol/sentences.h"

namespace mcp_test {
namespace {

namespace fs = std::filesystem;
namespace protocol = torvi_bridge::protocol;
using namespace std::chrono_literals;
using nlohmann::json;
using torvi::bridge_testing::InputPiece;
using torvi::bridge_testing::ProgramRun;
using torvi::bridge_testing::run_bridge;
using torvi::testing::BridgeAnswer;
using torvi::testing::BridgeEngine;

// Fixes the subcommand, so a test passes just the credential path, the timed input pieces and,
// where it needs one, an option such as `close_output`.
ProgramRun run_mcp(const std::string& credential, const std::vector<InputPiece>& input,
                   torvi::bridge_testing::ProgramOptions options = {}) {
    return run_bridge("mcp", credential, input, options);
}

// `std::getline` drops each line feed and adds no empty line after the last, so "a\nb" and
// "a\nb\n" give the same two lines. A check on a final line feed must look at the raw output.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every object of the value, at every level, holds its keys in ascending byte order.
bool keys_sorted(const torvi::json::Value& value) {
    if (const auto* members = value.object()) {
        // Starting at 1 leaves an empty object or one with a single member nothing to compare. The
        // strict `<` refuses a repeated key as well as one out of order.
        for (std::size_t i = 1; i < members->size(); ++i)
            if (!((*members)[i - 1].key < (*members)[i].key)) return false;
        return std::all_of(members->begin(), members->end(),
                           [](const auto& m) { return keys_sorted(m.value); });
    }
    if (const auto* elements = value.array())
        return std::all_of(elements->begin(), elements->end(), keys_sorted);
    // Strings, numbers, booleans and null hold no keys, so they end the recursion as sorted.
    return true;
}

// Reads with Torvi's own parser because nlohmann's default object is a sorted map and would hide
// the order in which the keys were written.
void expect_sorted_lines(const std::string& output) {
    for (const std::string& line : lines_of(output)) {
        const auto parsed = torvi::json::parse(line);
        // A fatal assertion in a helper leaves the helper, not the test that called it. The text
        // is cut to 200 bytes because a reply may carry a whole image.
        ASSERT_TRUE(parsed) << line.substr(0, 200);
        EXPECT_TRUE(keys_sorted(*parsed)) << line.substr(0, 200);
    }
}

// Each search begins again at position 0, so `from` must not be empty and `to` must not contain
// it; otherwise the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    return text;
}

// A golden file is a script told apart by line prefix: `> ` is input, `< ` an expected reply, `= `
// a request the engine must have received, `engine` a tool name and its answer, `status` the exit
// status; blank lines and `#` lines are skipped. The file is read to its end before the bridge
// starts, so order matters within one kind of line but not between kinds.
TEST(McpServer, GoldenExchanges) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::path(TORVI_TEST_DATA_DIR) / "mcp"))
        files.push_back(entry.path());
    // A directory iterator gives its entries in no fixed order; sorting keeps the runs alike.
    std::sort(files.begin(), files.end());
    // Without this an empty folder would pass the test with nothing checked.
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        // One engine per file keeps scripted answers and recorded requests from leaking into the
        // next exchange.
        BridgeEngine engine;
        std::string input, expected_output;
        std::vector<std::string> expected_requests;
        std::string credential = engine.credential_path().string();
        // Stays -1 until a `status` line is read, so a file that leaves it out is not taken to
        // expect the exit status 0.
        int expected_status = -1;
        for (const std::string& line : lines_of(torvi::testing::read_file(file))) {
            if (line.starts_with("> ")) {
                // The two bytes of the prefix go, and the line feed that `lines_of` removed comes
                // back, since it ends the frame.
                input += line.substr(2) + "\n";
            } else if (line.starts_with("< ")) {
                // The placeholder keeps the golden files the same from one version to the next.
                expected_output +=
                    replaced(line.substr(2), "{version}", std::string(torvi::version)) + "\n";
            } else if (line.starts_with("= ")) {
                // The capability is asked of the engine made for this file, so the file itself can
                // hold just a placeholder.
                expected_requests.push_back(
                    replaced(line.substr(2), "{capability}", engine.capability()) + "\n");
            } else if (line.starts_with("engine ")) {
                // 7 is the length of "engine ". In `engine ping {"a": 1}` the next space is at 11,
                // so the name is the 4 bytes from 7 and the answer is the rest, its own spaces
                // included.
                const std::size_t space = line.find(' ', 7);
                engine.script(line.substr(7, space - 7),
                              BridgeAnswer::line(line.substr(space + 1)));
            } else if (line == "credential missing") {
                // Only the path given to the bridge changes. The engine object stays, so its
                // recorded requests still show whether anything reached it.
                credential = (engine.credential_path().parent_path() / "missing.json").string();
            } else if (line.starts_with("status ")) {
                expected_status = std::stoi(line.substr(7));
            } else {
                // A mistyped prefix fails here instead of being passed over as if it were a
                // remark.
                ASSERT_TRUE(line.empty() || line.starts_with("#")) << line;
            }
        }
        ASSERT_FALSE(input.empty());
        // The whole input goes in as one piece, so later messages do not wait for earlier replies,
        // and the replies must still come in the expected order.
        const ProgramRun run = run_mcp(credential, {{0ms, input}});
        EXPECT_EQ(run.status, expected_status);
        EXPECT_EQ(run.error, "");
        const auto got = lines_of(run.output), want = lines_of(expected_output);
        EXPECT_EQ(got.size(), want.size());
        // Differing counts were reported above without leaving the test; the smaller count keeps
        // the index inside both lists, so the first differing reply is shown too.
        for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
            EXPECT_EQ(got[i], want[i]) << "reply " << i + 1;
        // Checks the order of keys on its own, so a golden line recorded with unsorted keys would
        // not pass just because the output matches it.
        expect_sorted_lines(run.output);
        EXPECT_EQ(engine.requests(), expected_requests);
    }
}

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kPong = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
// -32600 is JSON-RPC's code for an invalid request, and the id is null because the reply answers
// no request that was read. The line feed is a separate literal, as a raw string would keep the
// backslash and the n as text.
const std::string kFrameLimit =
    R"({"error":{"code":-32600,"message":"MCP frame exceeded size or time limit"},"id":null,"jsonrpc":"2.0"})"
    "\n";

// The time of a piece is the wait after the piece before it: in the case with the late line feed,
// the message and its line feed are 2,500 ms apart, not 1,500.
TEST(McpServer, FramesWithinTheirSizeAndTime) {
    BridgeEngine engine;
    const std::string credential = engine.credential_path().string();
    // The message padded with white space to exactly 16,384 bytes before its line feed.
    const std::string full = kPing + std::string(16'384 - kPing.size(), ' ');
    struct Case {
        const char* name;
        std::vector<InputPiece> input;
        std::string output;
    };
    // A ping sent after a refused frame has no pong in the expected output, because the refusal
    // ends the server instead of skipping the frame. A wait of 2,500 ms passes before the first
    // byte but not inside a frame, so the clock starts with the frame's first byte.
    const std::vector<Case> cases = {
        {"16384 bytes", {{0ms, full + "\n" + kPing + "\n"}}, kPong + kPong},
        {"16385 bytes ends the server", {{0ms, full + " \n" + kPing + "\n"}}, kFrameLimit},
        // The first reply shows the server running before the slow line begins.
        {"a line feed 2.5 s late",
         {{0ms, kPing + "\n"}, {1'000ms, kPing}, {2'500ms, "\n" + kPing + "\n"}},
         kPong + kFrameLimit},
        {"a line feed 1 s late", {{0ms, kPing}, {1'000ms, "\n"}}, kPong},
        {"the first byte may take its time", {{2'500ms, kPing + "\n"}}, kPong},
        {"a last message without line feed", {{0ms, kPing + "\n" + kPing}}, kPong + kPong},
        {"no input", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = run_mcp(credential, c.input);
        // A refused frame is reported in the output as a reply; the exit status stays 0 and the
        // error text empty.
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.error, "");
    }
}

// The ping makes the server write, which is what brings the closed output to light. With no output
// left for a reply, the reason goes to the error text and the status is 1.
TEST(McpServer, AClosedOutputEndsTheServerWithItsSentence) {
    BridgeEngine engine;
    const ProgramRun run =
        run_mcp(engine.credential_path().string(), {{0ms, kPing + "\n"}}, {.close_output = true});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.error, std::string(protocol::sentences::output_unavailable) + "\n");
}

// A private directory with the transfer files the engine would write.
struct TransferFiles {
    // A case may take the folder's own permissions away; they come back before its removal.
    ~TransferFiles() {
        // The overload with an error code does not throw, which a destructor must not do. The
        // destructor's body runs before the members are destroyed, so `scratch` still has its
        // folder here.
        std::error_code ignored;
        fs::permissions(directory, fs::perms::owner_all, ignored);
    }
    // `name` may lead into a subfolder, which must exist already. The mode is set explicitly
    // because a stream creates files with permissions that depend on the umask.
    fs::path write(const std::string& name, const std::string& bytes, mode_t mode = 0600) const {
        const fs::path path = directory / name;
        // The unnamed stream closes at the end of this statement, so the bytes are written out
        // before anyone reads the path.
        std::ofstream(path, std::ios::binary) << bytes;
        ::chmod(path.c_str(), mode);
        return path;
    }
    // Must stay declared before `directory`, whose initializer reads it; members are initialized
    // in the order of declaration.
    torvi::testing::TempDirectory scratch;
    // As the bridge resolves it.
    fs::path directory = fs::canonical(scratch.path());
};

// Most significant byte first, as PNG stores its integers: 640 becomes 00 00 02 80.
std::string be32(std::uint32_t word) {
    return {static_cast<char>(word >> 24), static_cast<char>(word >> 16),
            static_cast<char>(word >> 8), static_cast<char>(word)};
}

// A real 1x1 PNG (one opaque red pixel).
std::string one_pixel_png() {
    return *torvi::crypto::base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/"
        "iZk9HQAAAABJRU5ErkJggg==");
}

// PNG bytes with the given header, padded to `size`.
std::string png_of(std::uint32_t width, std::uint32_t height, std::size_t size) {
    // Layout by offset: signature 0 to 7, chunk length 8 to 11, "IHDR" 12 to 15, width 16 to 19,
    // height 20 to 23, then five more header bytes, 29 in all. The refusal cases rely on these
    // offsets. The last literal needs its explicit length because it contains zero bytes.
    std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) +
                        be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
    // The result is exactly `size` bytes: for 100, the 29 header bytes and 71 zeros. A size below
    // 29 would cut into the header.
    bytes.resize(std::max(size, bytes.size()), '\0');
    bytes.resize(size);
    return bytes;
}

// Length and digest are taken from the bytes themselves, so a description made here can disagree
// with its file only in width and height, or by a later change to one of the two.
json image_of(const std::string& bytes, std::uint32_t width, std::uint32_t height) {
    return {{"image_id", "i-1"},
            {"mime_type", "image/png"},
            {"media_version", 1},
            {"byte_length", bytes.size()},
            {"sha256", torvi::crypto::sha256_hex(bytes)},
            {"width", width},
            {"height", height}};
}

// The "stale" image is there to be replaced: the text for the agent must carry the image from
// `image_transfer` instead.
json transfer_result(const fs::path& path, const json& image) {
    return {{"caption", "c"},
            {"image", "stale"},
            {"image_transfer", {{"image", image}, {"path", path.string()}}}};
}

TEST(McpImages, AVerifiedTransferBecomesATextAndAnImage) {
    TransferFiles files;
    const std::string png = one_pixel_png();
    const fs::path path = files.write("a.png", png);
    const json image = image_of(png, 1, 1);
    const auto content = protocol::image_content(transfer_result(path, image));
    ASSERT_TRUE(content) << content.error();
    ASSERT_EQ(content->size(), 2u);
    EXPECT_EQ((*content)[0]["type"], "text");
    // `image_transfer` is gone from the text, and the local path with it, while the caption passes
    // through. Parsing first makes the comparison independent of how the text is laid out.
    EXPECT_EQ(json::parse((*content)[0]["text"].get<std::string>()),
              (json{{"caption", "c"}, {"image", image}}));
    EXPECT_EQ((*content)[1], (json{{"data", torvi::crypto::base64_encode(png)},
                                   {"mimeType", "image/png"},
                                   {"type", "image"}}));
}

// The cases spoil a matching pair of file and description in different ways and expect one and the
// same sentence, so the name in the trace is what tells them apart.
TEST(McpImages, EveryFailedCheckRefusesTheTransfer) {
    const std::string png = png_of(640, 480, 100);
    const json good = image_of(png, 640, 480);
    struct Case {
        const char* name;
        // A function rather than a value, because the files must be made in the case's own folder,
        // which exists only once the loop reaches it.
        std::function<json(const TransferFiles&)> make;  // the engine's result
    };
    const auto with = [&](const char* key, json value) {
        json image = good;
        image[key] = std::move(value);
        return image;
    };
    const std::vector<Case> cases = {
        {"no image_transfer",
         [&](const TransferFiles&) {
             return json{{"image", good}};
         }},
        {"not an object", [&](const TransferFiles&) { return json::array(); }},
        {"a relative path",
         [&](const TransferFiles& f) {
             f.write("a.png", png);
             // Leads to the same good file, so it is the form of the path that is refused.
             return transfer_result(fs::relative(f.directory / "a.png", fs::current_path()), good);
         }},
        {"a JPEG type",
         [&](const TransferFiles& f) {
             return transfer_result(f.write("a.png", png), with("mime_type", "image/jpeg"));
         }},
        {"media version 2",
         [&](const TransferFiles& f) {
             return transfer_result(f.write("a.png", png), with("media_version", 2));
         }},
        {"media version 1.0",
         [&](const TransferFiles& f) {
             // nlohmann compares 1.0 and 1 as equal, so refusing this takes a look at the stored
             // type as well as the value.
             return transfer_result(f.write("a.png", png), with("media_version", 1.0));
         }},
        {"the file a symbolic link",
         [&](const TransferFiles& f) {
             const fs::path real = f.write("real.png", png);
             fs::create_symlink(real, f.directory / "a.png");
             return transfer_result(f.directory / "a.png", good);
         }},
        {"the parent a symbolic link",
         [&](const TransferFiles& f) {
             // The real folder gets mode 0700, so that its permissions cannot be the reason for
             // the refusal.
             fs::create_directory(f.directory / "real");
             ::chmod((f.directory / "real").c_str(), 0700);
             f.write("real/a.png", png);
             fs::create_directory_symlink(f.directory / "real", f.directory / "link");
             return transfer_result(f.directory / "link" / "a.png", good);
         }},
        {"a directory above the parent a symbolic link",
         [&](const TransferFiles& f) {
             // Here the direct parent is a real folder with mode 0700; the link stands one level
             // higher, so a look at the file and its parent alone would not find it.
             fs::create_directories(f.directory / "real" / "images");
             ::chmod((f.directory / "real" / "images").c_str(), 0700);
             f.write("real/images/a.png", png);
             fs::create_directory_symlink(f.directory / "real", f.directory / "link");
             return transfer_result(f.directory / "link" / "images" / "a.png", good);
         }},
        {"a parent of mode 0750",
         [&](const TransferFiles& f) {
             const fs::path path = f.write("a.png", png);
             ::chmod(f.directory.c_str(), 0750);
             return transfer_result(path, good);
         }},
        {"a file of mode 0640",
         [&](const TransferFiles& f) {
             return transfer_result(f.write("a.png", png, 0640), good);
         }},
        {"a file of another user",
         [&](const TransferFiles& f) {
             const fs::path path = f.write("a.png", png);
             // Giving a file away normally takes root's privilege. The lambda returns a value, so
             // gtest's fatal assertions cannot be used in it; aborting keeps a failed setup from
             // counting as a result.
             if (::chown(path.c_str(), torvi::testing::other_user, torvi::testing::other_user) != 0)
                 std::abort();
             return transfer_result(path, good);
         }},
        {"a named pipe",
         [&](const TransferFiles& f) {
             // Opening a pipe for reading normally blocks until a writer comes, so a reader that
             // did not allow for this would hang here rather than fail.
             if (::mkfifo((f.directory / "a.png").c_str(), 0600) != 0) std::abort();
             return transfer_result(f.directory / "a.png", good);
         }},
        {"a size other than byte_length",
         [&](const TransferFiles& f) {
             return transfer_result(f.write("a.png", png + "x"), good);
         }},
        {"byte_length as text",
         [&](const TransferFiles& f) {
             return transfer_result(f.write("a.png", png), with("byte_length", "100"));
         }},
        {"over 5 MiB",
         [&](const TransferFiles& f) {
             // 5 MiB is 5,242,880 bytes, and this is one more. Length and digest are true, which
             // leaves the limit as the reason.
             const std::string large = png_of(1, 1, 5'242'881);
             return transfer_result(f.write("a.png", large), image_of(large, 1, 1));
         }},
        {"23 bytes",
         [&](const TransferFiles& f) {
             // The height ends with the 24th byte, so 23 bytes cut off its last one. The
             // description is made from the cut bytes and agrees with them in length and digest.
             const std::string small = png.substr(0, 23);
             return transfer_result(f.write("a.png", small), image_of(small, 640, 480));
         }},
        {"a wrong signature",
         [&](const TransferFiles& f) {
             std::string bytes = png;
             bytes[1] = 'Q';
             return transfer_result(f.write("a.png", bytes), image_of(bytes, 640, 480));
         }},
        {"no IHDR",
         [&](const TransferFiles& f) {
             std::string bytes = png;
             bytes[12] = 'i';
             return transfer_result(f.write("a.png", bytes), image_of(bytes, 640, 480));
         }},
        {"a wrong digest",
         [&](const TransferFiles& f) {
             return transfer_result(f.write("a.png", png), with("sha256", std::string(64, '0')));
         }},
        {"an upper-case digest",
         [&](const TransferFiles& f) {
             std::string upper = torvi::crypto::sha256_hex(png);
             std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
             return transfer_result(f.write("a.png", png), with("sha256", upper));
         }},
        {"a wrong width",
         [&](const TransferFiles& f) {
             return transfer_result(f.write("a.png", png), with("width", 641));
         }},
        {"a wrong height",
         [&](const TransferFiles& f) {
             return transfer_result(f.write("a.png", png), with("height", 479));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferFiles files;
        const auto content = protocol::image_content(c.make(files));
        // If a transfer is wrongly accepted, the start of its content is compared with the
        // sentence and so appears in the failure.
        EXPECT_EQ(content ? content->dump().substr(0, 200) : content.error(),
                  protocol::sentences::image_unverified);
    }
}

// `dump()` without an indent writes a single line and escapes line feeds inside strings, so the
// one added at the end is the frame's only one.
std::string tool_call(int id, const std::string& name, const json& arguments) {
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", arguments}}}}
               .dump() +
           "\n";
}

TEST(McpImages, AFiveMebibyteImageReachesTheAgentWhole) {
    TransferFiles files;
    // Exactly the limit, one byte less than the size refused above.
    const std::string large = png_of(4096, 2048, 5'242'880);
    const json image = image_of(large, 4096, 2048);
    const fs::path path = files.write("large.png", large);
    BridgeEngine engine;
    engine.script(
        "get_feedback_image",
        BridgeAnswer::result(
            json{{"image_transfer", {{"image", image}, {"path", path.string()}}}}.dump()));
    const ProgramRun run =
        run_mcp(engine.credential_path().string(), {{0ms, tool_call(1, "get_feedback_image",
                                                                    {{"delivery_id", "d"},
                                                                     {"feedback_id", "f"},
                                                                     {"feedback_version", 1},
                                                                     {"image_id", "i-1"}})}});
    EXPECT_EQ(run.status, 0);
    const auto lines = lines_of(run.output);
    ASSERT_EQ(lines.size(), 1u);
    const json reply = json::parse(lines[0]);
    ASSERT_EQ(reply["result"]["isError"], false) << lines[0].substr(0, 300);
    const json& content = reply["result"]["content"];
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(json::parse(content[0]["text"].get<std::string>()), (json{{"image", image}}));
    // Compared inside `EXPECT_TRUE` so that a failure does not print 5 MiB of bytes.
    EXPECT_TRUE(torvi::crypto::base64_decode(content[1]["data"].get<std::string>()) == large);
    // Base64 turns each 3 bytes, or a last part of them, into 4 characters: 5,242,880 bytes make
    // 1,747,627 groups and 6,990,508 characters, all in one reply line.
    EXPECT_GT(lines[0].size(), 6'990'000u);
}

// The engine holds back each of three answers for one second. The first two tools wait that long
// and return the result; `get_feedback` gives up sooner, so its deadline lies below a second and
// theirs above.
TEST(McpServer, EachToolWaitsForTheEngineAsLongAsItsDeadline) {
    TransferFiles files;
    const std::string png = one_pixel_png();
    const fs::path path = files.write("a.png", png);
    BridgeEngine engine;
    const auto late = [](std::string result) {
        BridgeAnswer answer = BridgeAnswer::result(std::move(result));
        answer.delay = 1s;
        return answer;
    };
    engine.script("get_code_context", late(R"({"files":[]})"));
    engine.script(
        "stage_image",
        late(json{{"stage_id", "s"},
                  {"image_transfer", {{"image", image_of(png, 1, 1)}, {"path", path.string()}}}}
                 .dump()));
    engine.script("get_feedback", late(R"({"state":"none"})"));
    const ProgramRun run = run_mcp(
        engine.credential_path().string(),
        {{0ms, tool_call(1, "get_code_context",
                         {{"delivery_id", "d"}, {"feedback_id", "f"}, {"feedback_version", 2}}) +
                   tool_call(2, "stage_image", {{"path", "/w/a.png"}, {"caption", ""}}) +
                   tool_call(3, "get_feedback", {{"delivery_id", "d"}})}});
    EXPECT_EQ(run.status, 0);
    const auto lines = lines_of(run.output);
    ASSERT_EQ(lines.size(), 3u);
    const json code = json::parse(lines[0])["result"];
    // The outer braces after "content" make an array with one element, the inner ones an object of
    // key and value pairs.
    EXPECT_EQ(code, (json{{"content", {{{"text", R"({"files":[]})"}, {"type", "text"}}}},
                          {"isError", false}}));
    const json staged = json::parse(lines[1])["result"];
    EXPECT_EQ(staged["isError"], false);
    EXPECT_EQ(staged["content"].size(), 2u);
    const json feedback = json::parse(lines[2])["result"];
    // A missed deadline is a tool result with `isError` true, not a JSON-RPC error, and nothing of
    // the engine's late answer appears in it.
    EXPECT_EQ(
        feedback,
        (json{{"content", {{{"text", "Local Torvi connection unavailable"}, {"type", "text"}}}},
              {"isError", true}}));
}

}  // namespace
}  // namespace mcp_test
