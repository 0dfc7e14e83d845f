#pragma once
// The ops of the workspace probe: a name and a function that runs the op on
// the open coordinator with the line's other members as its arguments. An op
// gives the compact JSON text of its result or a failure sentence. Ops
// register themselves at static initialisation; lookups run after main
// starts, on its one thread.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi/platform/runtime.h"
#include "torvi_client/coordinator.h"

namespace torvi::workspace_ops {

using Outcome = std::expected<std::string, std::string>;
using Op = Outcome (*)(const torvi_client::Coordinator& coordinator,
                       const nlohmann::json& arguments);

// The answer to an op line whose arguments are missing or of the wrong type.
inline constexpr std::string_view kBadArguments = "The op's arguments do not read.";

// The probe's one runtime, made at first use: ops run their tasks to the end on it from
// main's thread.
torvi::platform::Runtime& runtime();

struct Register {
    Register(std::string_view name, Op op);
};

const Op* find(std::string_view name);

// An op on the private directory given with --private-dir (its path's bytes name the
// pending enrollment's keyring item); it needs no coordinator.
using DirectoryOp = Outcome (*)(const std::string& private_dir, const nlohmann::json& arguments);

struct RegisterDirectory {
    RegisterDirectory(std::string_view name, DirectoryOp op);
};

const DirectoryOp* find_directory(std::string_view name);

// An op that writes its whole answer line, for failures that carry more than a sentence (the
// review exchange's code and rejected flag): the line's JSON object.
using LineOp = nlohmann::json (*)(const torvi_client::Coordinator& coordinator,
                                  const nlohmann::json& arguments);

struct RegisterLine {
    RegisterLine(std::string_view name, LineOp op);
};

const LineOp* find_line(std::string_view name);

}  // namespace torvi::workspace_ops
