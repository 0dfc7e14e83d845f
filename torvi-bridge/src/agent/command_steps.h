#pragma once
// The agent command's steps, each a function of its inputs so that tests can drive them one at
// a time; command.cpp runs them in order. Blocking; no shared state.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "torvi/control/records.h"
#include "torvi_bridge/agent/command.h"
#include "torvi_bridge/transport/line_reader.h"

namespace torvi_bridge::agent::steps {

enum class Form { help, instructions, request, invalid };

struct Arguments {
    Form form = Form::invalid;
    std::optional<std::string> endpoint;  // the "--endpoint" path, unchanged
};

// The whole list, matched exactly and case-sensitively.
Arguments parse_arguments(std::span<const std::string> arguments);

// The endpoint file to ask: the given path, else the default below `home` (the value of HOME,
// null when unset). Only an absolute result passes.
std::expected<std::string, LocalFailure> endpoint_path(const std::optional<std::string>& given,
                                                       const char* home);

// Standard input up to its end, with a line feed after every line (the last one too), within
// the deadline and input_limit.
std::expected<std::string, LocalFailure> read_input(int descriptor, transport::Deadline deadline);

// The control request for one input text: exactly one valid operation, written as a value and
// split into its name and payload, whose frame fits the client's limit.
std::expected<torvi_control::Request, LocalFailure> request_for(std::string_view input);

// The client's answer, or the local failure that stands for its failure.
torvi_control::Response send(const std::string& endpoint, const torvi_control::Request& request);

// A response built here from a local failure.
torvi_control::Response response_of(const LocalFailure& failure);

// The printed line, its line feed included.
std::string response_line(const torvi_control::Response& response);

}  // namespace torvi_bridge::agent::steps
