// Shared by the fuzz targets: property checks that abort with a readable message (libFuzzer then
// saves the input), and a private scratch folder for the targets that edit real files.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kestovan::fuzz {

// The bytes as a C-style literal: printable ASCII as is, the rest as \xNN.
std::string Escaped(std::string_view s, size_t limit = 400);

// A fuzz input as text.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whole-file helpers for the targets that edit files; WriteFile makes the parent folders.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view data);

// Prints "property violated: <what>" with the details and aborts.
[[noreturn]] void Fail(std::string_view what, std::string_view details);

// A folder of this process under /dev/shm (or the temporary folder), made once and removed at
// exit. Also points HOME and KESTOVAN_HOME at folders inside it, so that nothing a target runs
// can reach the user's own files.
const std::string& ScratchDir();

// A fuzz target's input as a sequence of parts separated by a marker line: lets one input carry
// a file and the arguments of an edit. Missing parts are empty.
struct Parts {
  explicit Parts(std::string_view data) : rest_(data) {}
  std::string_view Next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The marker between the parts of an input.
inline constexpr std::string_view kPartSeparator = "\n%%\n";

}  // namespace kestovan::fuzz

// Defines libFuzzer's entry point as a call of fn(std::string_view input).
#define KESTOVAN_FUZZ_ENTRY(fn)                                             \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    fn(::kestovan::fuzz::AsText(data, size));                               \
    return 0;                                                               \
  }

// Aborts with the message when the condition does not hold.
#define FUZZ_CHECK(cond, ...)                                                  \
  do {                                                                         \
    if (!(cond)) ::kestovan::fuzz::Fail(#cond, ::fmt::format("" __VA_ARGS__)); \
  } while (false)
