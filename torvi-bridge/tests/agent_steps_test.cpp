// The agent command's pieces in this process: the line reader on real pipes, the argument
// forms, the endpoint rule, and every example of the help text read and validated as an
// operation, so that the reference an agent copies from never drifts from the reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/command_steps.h"
#include "torvi_bridge/agent/operation.h"
#include "torvi_bridge/agent/texts.h"
#include "torvi_bridge/transport/line_reader.h"

namespace agent_steps_test {
namespace {

namespace agent = torvi_bridge::agent;
namespace transport = torvi_bridge::transport;
namespace steps = torvi_bridge::agent::steps;

// A pipe whose write end is written and then closed or held open.
struct Pipe {
    int read = -1;
    int write = -1;
    explicit Pipe(const std::string& bytes, bool close_writer = true) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
        read = ends[0];
        write = ends[1];
        if (::write(write, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            std::abort();
        if (close_writer) close_write();
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    ~Pipe() {
        close_write();
        if (read >= 0) ::close(read);
    }
};

// For input that is all there: the reader is never meant to wait this long. For input held
// open: how long it waits before it fails.
transport::Deadline ample() {
    return transport::Clock::now() + std::chrono::seconds(20);
}
transport::Deadline soon() {
    return transport::Clock::now() + std::chrono::milliseconds(200);
}

TEST(LineReader, LinesEndsAndFailures) {
    using Line = std::optional<std::string>;
    struct Case {
        std::string name;
        std::string input;
        std::size_t limit;
        bool close_writer;
        std::vector<Line> lines;                   // read in turn
        std::optional<transport::LineError> then;  // the failure after them
    };
    const std::vector<Case> cases = {
        {"lines and an empty one", "a\n\nb\n", 8, true, {"a", "", "b", std::nullopt}, {}},
        {"a last line without a line feed", "a\nbc", 8, true, {"a", "bc", std::nullopt}, {}},
        {"nothing", "", 8, true, {std::nullopt}, {}},
        {"exactly the limit", "abcd\n", 4, true, {"abcd"}, {}},
        {"one past the limit", "abcde\n", 4, true, {}, transport::LineError::frame_too_large},
        {"a line feed with no room left", "\n", 0, true, {""}, {}},
        {"a held-open input", "a\nb", 8, false, {"a"}, transport::LineError::deadline},
    };
    for (const auto& c : cases) {
        Pipe pipe(c.input, c.close_writer);
        // One reader for the case: every line of the input came in one write.
        transport::LineReader reader(pipe.read);
        const transport::Deadline deadline = c.close_writer ? ample() : soon();
        for (const Line& expected : c.lines) {
            const auto read = reader.read_line(c.limit, deadline);
            ASSERT_TRUE(read) << c.name << ": " << read.error().message();
            EXPECT_EQ(*read, expected) << c.name;
        }
        if (c.then) {
            const auto read = reader.read_line(c.limit, deadline);
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error(), make_error_code(*c.then)) << c.name;
        }
    }
    EXPECT_EQ(make_error_code(transport::LineError::deadline).message(), "deadline");
    EXPECT_EQ(make_error_code(transport::LineError::frame_too_large).message(), "frame too large");
}

TEST(LineReader, ADescriptorThatIsNotOpenAndALineThatNeverEnds) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    ::close(ends[1]);
    const auto closed = transport::LineReader(ends[0]).read_line(8, ample());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), make_error_code(transport::LineError::invalid_descriptor));

    // Without a deadline the first byte may take any time; the rest of its line then has
    // two seconds.
    Pipe pipe("partial", false);
    const auto read = transport::LineReader(pipe.read).read_line(64, std::nullopt);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), make_error_code(transport::LineError::deadline));
}

TEST(AgentSteps, ArgumentFormsAndEndpoint) {
    using steps::Form;
    struct Case {
        std::vector<std::string> arguments;
        Form form;
        std::optional<std::string> endpoint;
    };
    for (const auto& c : std::vector<Case>{
             {{}, Form::help, {}},
             {{"--help"}, Form::help, {}},
             {{"instructions"}, Form::instructions, {}},
             {{"request"}, Form::request, {}},
             {{"request", "--endpoint", " /odd path/"}, Form::request, " /odd path/"},
             {{"request", "--endpoint", ""}, Form::request, ""},
             {{"request", "--endpoint"}, Form::invalid, {}},
             {{"request", "--Endpoint", "/e"}, Form::invalid, {}},
             {{"-h"}, Form::invalid, {}},
         }) {
        const auto parsed = steps::parse_arguments(c.arguments);
        EXPECT_EQ(parsed.form, c.form) << c.arguments.size();
        EXPECT_EQ(parsed.endpoint, c.endpoint);
    }

    const auto invalid = std::unexpected(agent::local_failures::invalid_arguments);
    EXPECT_EQ(steps::endpoint_path(std::string("/given/e.json"), nullptr), "/given/e.json");
    EXPECT_EQ(steps::endpoint_path(std::string(" /given"), "/home"), invalid);
    EXPECT_EQ(steps::endpoint_path(std::nullopt, nullptr), invalid);
    EXPECT_EQ(steps::endpoint_path(std::nullopt, ""), invalid);
    EXPECT_EQ(steps::endpoint_path(std::nullopt, "home/x"), invalid);
    // A home that does not resolve is asked as it is.
    EXPECT_EQ(steps::endpoint_path(std::nullopt, "/nonexistent/home/"),
              "/nonexistent/home/.local/share/dev.torvi.desktop/control/endpoint.json");
}

TEST(AgentSteps, ReadingTheInputCountsALineFeedAfterEveryLine) {
    const std::string line(100, ' ');
    struct Case {
        std::string input;
        bool passes;
    };
    for (const auto& c : std::vector<Case>{
             {std::string(agent::input_limit - 1, 'x') + "\n", true},
             {std::string(agent::input_limit - 1, 'x'), true},
             {std::string(agent::input_limit, 'x'), false},
             {std::string(agent::input_limit, 'x') + "\n", false},
             {"\n\n\n", true},
             {std::string(agent::input_limit - 2, 'x') + "\n\n", true},
             {std::string(agent::input_limit - 2, 'x') + "\n\n\n", false},
         }) {
        Pipe pipe(c.input);
        const auto read = steps::read_input(pipe.read, ample());
        EXPECT_EQ(read.has_value(), c.passes) << c.input.size();
        if (read) {
            const std::string expected = c.input.ends_with('\n') ? c.input : c.input + "\n";
            EXPECT_EQ(*read, expected);
        }
    }
}

// The help text's operation table and its request_review example, with the placeholders filled
// in: a profile object, UUIDs and 1. The brace shorthand of the review lines is prose.
TEST(AgentSteps, EveryExampleOfTheHelpTextReadsAndValidates) {
    const std::string help(agent::help_text);
    const std::string uuid = "\"0f8e7a2c-3b1d-4c5e-9a6f-1b2c3d4e5f60\"";
    const std::string profile = R"({"server_url":"https://torvi.example","workspace_id":)" + uuid +
                                R"(,"user_id":)" + uuid + R"(,"device_id":)" + uuid + "}";
    const auto replace_all = [](std::string text, const std::string& from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    // One UUID per placeholder name, so that the same name stays the same identifier.
    std::map<std::string, std::string> identifiers;
    const auto identifier = [&](const std::string& name) {
        auto [found, added] = identifiers.try_emplace(name, "");
        if (added) {
            char text[40];
            std::snprintf(text, sizeof text, "\"0f8e7a2c-3b1d-4c5e-9a6f-%012zx\"",
                          identifiers.size());
            found->second = text;
        }
        return found->second;
    };
    const auto fill = [&](std::string text) {
        text = replace_all(text, "<identity from status>", profile);
        text = replace_all(text, "<optional previous next_before>", "1");
        text = replace_all(text, "\"<server URL>\"", "\"https://torvi.example\"");
        // Every other quoted placeholder names an identifier; each "..." is one of its own.
        for (auto at = text.find("\"<"); at != std::string::npos; at = text.find("\"<", at)) {
            const auto end = text.find(">\"", at) + 2;
            text.replace(at, end - at, identifier(text.substr(at, end - at)));
        }
        for (auto at = text.find("\"...\""); at != std::string::npos;
             at = text.find("\"...\"", at)) {
            text.replace(at, 5, identifier("..." + std::to_string(identifiers.size())));
        }
        return text;
    };

    const std::string table_start = "Requests have exactly two fields: operation and payload.\n";
    const auto begin = help.find(table_start);
    const auto end = help.find("\n\nExample:", begin);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::vector<std::pair<std::string, std::string>> examples;
    std::istringstream table(
        help.substr(begin + table_start.size(), end - begin - table_start.size()));
    for (std::string line; std::getline(table, line);) {
        const auto text = line.find_first_not_of(' ');
        if (text == 2) {
            const auto gap = line.find(' ', text);
            examples.emplace_back(line.substr(text, gap - text), line.substr(line.find('{', gap)));
        } else {
            ASSERT_FALSE(examples.empty()) << line;
            examples.back().second += line.substr(text);
        }
    }
    ASSERT_FALSE(examples.empty());

    // The review operations are listed in their own shorthand: each names an operation that the
    // table above leaves to it.
    const std::string review_list_start = "Code review operations:\n";
    const auto list = help.find(review_list_start);
    ASSERT_NE(list, std::string::npos);
    std::istringstream review_list(help.substr(list + review_list_start.size()));
    std::vector<std::string> listed;
    for (std::string line; std::getline(review_list, line) && line.starts_with("  ");) {
        const auto gap = line.find(' ', 2);
        if (line[2] == ' ' || gap == std::string::npos || line.find('{', gap) == std::string::npos)
            continue;  // prose under the list
        listed.push_back(line.substr(2, gap - 2));
    }
    ASSERT_FALSE(listed.empty());
    for (const std::string& name : listed) {
        SCOPED_TRACE(name);
        EXPECT_NE(std::ranges::find(agent::operation_names, name), agent::operation_names.end());
        EXPECT_EQ(std::ranges::count(listed, name), 1);
        EXPECT_TRUE(std::ranges::none_of(examples, [&](const auto& e) { return e.first == name; }));
    }

    const std::string review_start = "Example request_review JSON:\n";
    const auto review = help.find(review_start);
    const auto review_end = help.find("\nReplace profile", review);
    ASSERT_NE(review, std::string::npos);
    const std::string review_text =
        help.substr(review + review_start.size(), review_end - review - review_start.size());

    std::vector<std::string> texts;
    for (const auto& [name, payload] : examples) {
        texts.push_back(R"({"operation":")" + name + R"(","payload":)" + fill(payload) + "}");
    }
    texts.push_back(fill(review_text));
    for (const std::string& text : texts) {
        const auto read = agent::read_operation_text(text);
        ASSERT_TRUE(read) << text << "\n" << read.error().message();
        const auto valid = read->validate_release_kind();
        EXPECT_TRUE(valid) << text << "\n" << (valid ? "" : valid.error());
        // And what the command would send.
        EXPECT_TRUE(steps::request_for(text)) << text;
    }
}

}  // namespace
}  // namespace agent_steps_test
