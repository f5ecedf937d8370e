// Hook command normalisation over arbitrary command lines.
//
// Properties: normalising is final (a second pass changes nothing); a PowerShell -File repair
// keeps the words the line splits into; a repaired node command is recognised by the spawner as
// the same node word, flag and script.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "fuzz_support.h"
#include "hook/normalize.h"

namespace kestovan::fuzz {
namespace {

void run(std::string_view line) {
  const std::string once = hook::NormalizeCommand(line);
  const std::string twice = hook::NormalizeCommand(once);
  FUZZ_CHECK(twice == once, "normalising \"{}\" gives \"{}\", and again \"{}\"", Escaped(line),
             Escaped(once), Escaped(twice));
  if (once == line) return;

  if (auto eval = hook::repairableNodeEvalArgs(line)) {
    // Invalid UTF-8 is written as U+FFFD, which the spawner then reads as such; no argument of
    // a process can hold a NUL byte.
    if (!base::ValidUTF8(eval->node) || !base::ValidUTF8(eval->script) ||
        line.find('\0') != std::string_view::npos) {
      return;
    }
    auto spawned = hook::directNodeEvalArgs(once);
    FUZZ_CHECK(spawned.has_value() && *spawned == *eval,
               "the node command \"{}\" repaired as \"{}\" is not started as the same script",
               Escaped(line), Escaped(once));
    return;
  }
  const auto before = hook::parseSimpleHookCommandFields(line);
  const auto after = hook::parseSimpleHookCommandFields(once);
  FUZZ_CHECK(after.ok && after.fields == before.fields,
             "the PowerShell line \"{}\" repaired as \"{}\" splits into other words", Escaped(line),
             Escaped(once));
}

}  // namespace
}  // namespace kestovan::fuzz

KESTOVAN_FUZZ_ENTRY(kestovan::fuzz::run)
