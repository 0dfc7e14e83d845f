/*
 * Answers one `torvi agent` call by printing a fixed text or by relaying a single JSON operation
 * to the desktop app. For a request, control runs strictly forward: resolve the endpoint path,
 * read standard input to its end, turn the text into a control request, send it, print the answer
 * as one line. Each step returns either its value or a `LocalFailure`, and the first failure is
 * turned into an ordinary response. The printing side therefore handles one type, whoever produced
 * the answer. The steps share no state; `run` must ignore SIGPIPE before it prints anything.
 */
#include "torvi_bridge/agent/command.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "command_steps.h"
#include "torvi/control/client.h"
#include "torvi/control/data_directory.h"
#include "torvi_bridge/agent/operation.h"
#include "torvi_bridge/agent/texts.h"

namespace torvi_bridge::agent {

namespace steps {

// The list must match as a whole, so a spare argument makes the form invalid instead of being
// ignored: `request --endpoint` without a path and `--help request` both end at the last line. An
// empty list means help.
Arguments parse_arguments(std::span<const std::string> arguments) {
    if (arguments.empty()) return {Form::help, std::nullopt};
    if (arguments.size() == 1) {
        if (arguments[0] == "--help") return {Form::help, std::nullopt};
        if (arguments[0] == "instructions") return {Form::instructions, std::nullopt};
        if (arguments[0] == "request") return {Form::request, std::nullopt};
    }
    // The third argument is taken unread, even when it is empty or looks like an option.
    // `endpoint_path` decides later whether it is usable.
    if (arguments.size() == 3 && arguments[0] == "request" && arguments[1] == "--endpoint") {
        return {Form::request, arguments[2]};
    }
    return {Form::invalid, std::nullopt};
}

// A given path wins outright and HOME is then not looked at, so an explicit endpoint works even
// with HOME unset. Without one, HOME must be absolute, because a relative value would make the
// result depend on the working directory.
std::expected<std::string, LocalFailure> endpoint_path(const std::optional<std::string>& given,
                                                       const char* home) {
    std::string path;
    if (given) {
        path = *given;
    } else {
        // The null test has to come first, since the second test reads the first character. An
        // empty HOME fails here too, its first character being the terminator.
        if (home == nullptr || home[0] != '/') {
            return std::unexpected(local_failures::invalid_arguments);
        }
        // The desktop binds below the resolved home; a home that does not resolve is asked
        // as it is, and the client then reports it unavailable.
        if (auto data = torvi_control::private_data_directory(home)) {
            path = *data + "/" + std::string(torvi_control::kEndpointBelowData);
        } else {
            path = home;
            // A HOME of "/" already ends in a slash and gets no second one, while "/home/a"
            // becomes "/home/a/" before the data directory is added.
            if (path.back() != '/') path.push_back('/');
            path.append(torvi_control::kDataDirectoryBelowHome);
            path.push_back('/');
            path.append(torvi_control::kEndpointBelowData);
        }
    }
    // Only a given path can fail here, because both default paths start from an absolute home. The
    // empty test protects `front()`, which must not be called on an empty string.
    if (path.empty() || path.front() != '/') {
        return std::unexpected(local_failures::invalid_arguments);
    }
    return path;
}

// The deadline is one fixed moment for the whole input, not a fresh allowance per line, so a
// sender that trickles lines cannot keep the command waiting. Too long, too late and unreadable
// input all end in the same failure.
std::expected<std::string, LocalFailure> read_input(int descriptor, transport::Deadline deadline) {
    std::string buffer;
    transport::LineReader reader(descriptor);
    for (;;) {
        // The subtraction cannot wrap: the loop goes on only while the buffer is below the limit
        // before its line feed is added, so the size is at most `input_limit` here. At exactly
        // that size the reader is given a limit of 0, which still lets it see the end of the
        // input.
        auto line = reader.read_line(input_limit - buffer.size(), deadline);
        if (!line) return std::unexpected(local_failures::invalid_request);
        // An empty optional is the end of the input, whereas an empty line arrives as an empty
        // string and continues the loop.
        if (!*line) return buffer;
        buffer.append(**line);
        // Leaves room for the line feed added next. With a limit of 100, a single line of 99 bytes
        // passes and fills the buffer to 100, while a line of 100 bytes is accepted by the reader
        // and refused here.
        if (buffer.size() >= input_limit) {
            return std::unexpected(local_failures::invalid_request);
        }
        buffer.push_back('\n');
    }
}

// Parsing, the per-operation rules and the size check all come before any contact with the app,
// and each ends in the same `invalid_request`. The more exact reason held in the read or
// validation error is dropped here.
std::expected<torvi_control::Request, LocalFailure> request_for(std::string_view input) {
    auto operation = read_operation_text(input);
    if (!operation || !operation->validate_release_kind()) {
        return std::unexpected(local_failures::invalid_request);
    }
    // The request is built from the parsed record, not from the input text, so the app receives
    // the object form even when the agent wrote the array form.
    nlohmann::json value = to_value(*operation);
    torvi_control::Request request{value["operation"].get<std::string>(),
                                   std::move(value["payload"])};
    // The written form can outgrow the input (array form as objects, defaults filled in) past
    // what the client sends; it would refuse before connecting and the agent would be told the
    // operation may have completed. The endpoint's capability always has the same length.
    const torvi_control::Envelope envelope{std::string(torvi_control::kCapabilityLength, '0'),
                                           request};
    // The encoding serves only as a measurement and is thrown away. The zeros stand in for the
    // capability, whose length but not content affects the size.
    if (!torvi_control::encode_bounded(envelope, torvi_control::kMaxRequestBody)) {
        return std::unexpected(local_failures::invalid_request);
    }
    return request;
}

torvi_control::Response response_of(const LocalFailure& failure) {
    return torvi_control::Response::failure(failure.code, failure.message);
}

// An answer from the app passes through unchanged, even when it reports a failure. Of the client's
// own errors only a denied access keeps its own code; every other one becomes `unavailable`.
torvi_control::Response send(const std::string& endpoint, const torvi_control::Request& request) {
    auto response = torvi_control::request(endpoint, request);
    if (response) return std::move(*response);
    if (std::holds_alternative<torvi_control::AccessDenied>(response.error())) {
        return response_of(local_failures::access_denied);
    }
    return response_of(local_failures::unavailable);
}

std::string response_line(const torvi_control::Response& response) {
    return torvi_control::encode(response) + "\n";
}

}  // namespace steps

namespace {

// Writes everything to standard output; a reader that has gone is not this command's failure
// to report anywhere else.
void print(std::string_view text) {
    // A write may take only part of the text, so the loop drops what was written and continues
    // with the rest. An interrupted call is repeated; any other failure, or a write of 0 bytes,
    // abandons what is left.
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The endpoint path is settled before standard input is touched, so a bad path is answered at once
// instead of after the wait for input. The two seconds start when reading starts and cover the
// input only, not the exchange with the app.
torvi_control::Response request_response(const std::optional<std::string>& given_endpoint) {
    const auto endpoint = steps::endpoint_path(given_endpoint, std::getenv("HOME"));
    if (!endpoint) return steps::response_of(endpoint.error());
    const auto input =
        steps::read_input(STDIN_FILENO, transport::Clock::now() + std::chrono::seconds(2));
    if (!input) return steps::response_of(input.error());
    const auto request = steps::request_for(*input);
    if (!request) return steps::response_of(request.error());
    return steps::send(*endpoint, *request);
}

}  // namespace

// Help and the guide return before HOME, standard input or the app is involved. In the other forms
// a failure is reported twice: as the JSON line on standard output and as the error returned to
// the caller, which also happens when the app itself answered with `ok` false.
std::expected<void, std::string> run(std::span<const std::string> arguments) {
    // A reader of standard output that has gone makes a write fail, never ends the process.
    std::signal(SIGPIPE, SIG_IGN);
    const steps::Arguments parsed = steps::parse_arguments(arguments);
    switch (parsed.form) {
        case steps::Form::help:
            print(help_text);
            print("\n");
            return {};
        case steps::Form::instructions:
            print(setup_guide);
            print("\n");
            return {};
        case steps::Form::request:
        case steps::Form::invalid:
            break;
    }
    // An invalid command line still produces a JSON line, so a program that reads the output can
    // parse it the same way as any other failure.
    const torvi_control::Response response =
        parsed.form == steps::Form::request ? request_response(parsed.endpoint)
                                            : steps::response_of(local_failures::invalid_arguments);
    print(steps::response_line(response));
    if (!response.ok) return std::unexpected(std::string(run_failure));
    return {};
}

}  // namespace torvi_bridge::agent
