// The document form shared by the machine-readable commands ("session", "task", "hook"): one
// compact JSON object per call on standard output, "schema_version" 1 and "command" first, keys
// in table order, "<", ">" and "&" written as they are, a final line feed. A failure is the same
// envelope with an "error" object of a fixed code and a fixed message; the cause of a failure
// never leaves the program, so no path or file name can leak through an error text.
//
// Exit codes: 0 after a success document, 2 after an "invalid_argument" or "unknown_command"
// error, 1 after any other error or when standard output cannot be written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace kestovan::cli {

inline constexpr std::string_view kMachineInvalidArgument = "invalid_argument";
inline constexpr std::string_view kMachineUnknownCommand = "unknown_command";
inline constexpr std::string_view kMachineHelpRefused = "use the documented machine interface";
inline constexpr std::string_view kMachineJSONRequired = "--json is required";

// A refused call: its error code and message.
struct machineFailure {
  std::string code;
  std::string message;
};

// A usage failure ("invalid_argument").
machineFailure machineUsage(std::string_view message);

// {"schema_version":1,"command":command}, for the payload to be appended.
base::Json machineDocument(std::string_view command);

// RFC 3339 in UTC with "Z", up to nine fraction digits with trailing zeros dropped; "" for the
// unset (zero) time.
std::string machineTime(base::Time t);
// The time of milliseconds since 1970-01-01 UTC; the unset (zero) time for zero or less.
base::Time machineMillisTime(int64_t millis);
// machineTime of machineMillisTime(millis): "" for zero or less.
std::string machineUnixMillis(int64_t millis);

// Writes doc; 0 when written, 1 when writing failed.
int writeMachineJSON(std::FILE* out, const base::Json& doc);
// Writes the error document; 2 for "invalid_argument" and "unknown_command", else 1 (also when
// writing failed).
int writeMachineError(std::FILE* out, std::string_view command, std::string_view code,
                      std::string_view message);
int writeMachineError(std::FILE* out, std::string_view command, const machineFailure& failure);

// The trimmed text is not empty and holds neither "/" nor "\".
bool validMachineID(std::string_view text);

// The session folder the "session" and "task" commands read: the project's session folder with a
// project root, else the "--dir" folder, else the one an interactive session started in the
// current folder would use.
std::string resolveMachineSessionDir(std::string_view dir, std::string_view project_root);

// The options "session" and "task" share.
struct machineDirOptions {
  std::string dir;
  std::string project_root;
  bool json = false;
};
// Walks the arguments after an operation: "-h"/"--help" (refused), "--dir" and "--project-root"
// (each needs a non-blank value, taken unchanged) and "--json" are taken here, every other
// argument goes to other with its index, which may move the index past a value it takes. Then
// "--dir" and "--project-root" together are refused. The first failure ends the walk.
std::optional<machineFailure> walkMachineOptions(
    const std::vector<std::string>& args, machineDirOptions* opts,
    const std::function<std::optional<machineFailure>(size_t* i)>& other);

// What a parsed "session" or "task" call reads: its session folder and the machine identity key.
struct machineScope {
  std::string dir;
  std::string key;
};
// Refuses a call without "--json", then resolves the folder and loads the key ("machine_identity
// _unavailable" when it cannot be had). A refusal is written as its error document, and its exit
// code is the unexpected value.
tl::expected<machineScope, int> machineScopeFor(std::FILE* out, std::string_view command,
                                                const machineDirOptions& opts);

}  // namespace kestovan::cli
