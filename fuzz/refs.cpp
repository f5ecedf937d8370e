// Pasted references: the token grammar read with an existence test (parseRefTokens), and the
// whole line as a pasted path (FileRefLine).
//
// A small tree is made once in the scratch folder: names that end in the punctuation the grammar
// trims or in a backslash, beside the names that trimming would give. The first byte of an input
// picks a name, the second how it is pasted (the blank after it, absolute or relative, quoted
// or not); the rest is the text before and after it (two parts).
//
// Properties: a name that exists, pasted after a line feed and followed by a blank or the end,
// is one of the prompt's tokens; a token read with the tree is the plain reading unless what it
// names exists; a line that is the quoted path of an existing file gives a reference that reads
// back as that path.
#include "control/refs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace control = kestovan::control;
using kestovan::fuzz::Escaped;

namespace {

// No name is another name's text up to a backslash followed by a blank and more, so the text
// after a pasted name that ends in a backslash never continues it into another existing name.
constexpr std::string_view kFiles[] = {"notes.", "notes", "only.", "a)",        "x.,",
                                       "e!?",    "w]",    "v}",    "u;",        "b\\",
                                       "k",      "m.,)",  "m",     "my notes.", "sub dir\\"};
constexpr std::string_view kFolders[] = {"dir.", "tree\\"};
constexpr size_t kNames = std::size(kFiles) + std::size(kFolders);

std::string_view nameAt(size_t i) {
  return i < std::size(kFiles) ? kFiles[i] : kFolders[i - std::size(kFiles)];
}

const std::string& root() {
  static const std::string* dir = [] {
    auto* d = new std::string(kestovan::fuzz::ScratchDir() + "/refs");
    for (std::string_view f : kFiles) kestovan::fuzz::WriteFile(*d + "/" + std::string(f), f);
    for (std::string_view f : kFolders)
      std::filesystem::create_directories(*d + "/" + std::string(f));
    return d;
  }();
  return *dir;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string list(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += "\"" + Escaped(s) + "\" ";
  return out;
}

void run(std::string_view data) {
  if (data.size() < 2) return;
  const size_t index = static_cast<unsigned char>(data[0]) % kNames;
  const unsigned mode = static_cast<unsigned char>(data[1]);
  kestovan::fuzz::Parts parts(data.substr(2));
  const std::string_view prefix = parts.Next();
  std::string_view suffix = parts.Next();

  const bool absolute = (mode & 8) != 0;
  const std::string base = absolute ? root() + "/" : std::string();
  auto names = [&](std::string_view candidate) {
    const std::string c(candidate);
    return exists(absolute ? c : root() + "/" + c);
  };
  const std::string path = base + std::string(nameAt(index));

  // A pasted name.
  static constexpr std::string_view kAfter[] = {" ", "\t", "\n", "\r", "\f", ""};
  const std::string_view after = kAfter[(mode & 7) % std::size(kAfter)];
  if (after.empty()) suffix = {};
  const std::string prompt = std::string(prefix) + "\n@" + control::EscapeRefPath(path) +
                             std::string(after) + std::string(suffix);
  const std::vector<std::string> tokens = control::parseRefTokens(prompt, names);
  FUZZ_CHECK(std::find(tokens.begin(), tokens.end(), path) != tokens.end(),
             "\"{}\" pasted in \"{}\" is not among the tokens {}", Escaped(path), Escaped(prompt),
             list(tokens));

  // Readings other than the plain one only for what exists. A token cut at a backslash leaves
  // the rest of the text to tokens of their own, which the plain reading never saw.
  const std::vector<std::string> plain = control::parseRefTokens(prefix);
  for (const std::string& t : control::parseRefTokens(prefix, names)) {
    const bool known = std::find(plain.begin(), plain.end(), t) != plain.end();
    if (t.ends_with('\\') && names(t)) break;
    FUZZ_CHECK(known || names(t),
               "\"{}\" reads the token \"{}\", which names nothing (plain reading {})",
               Escaped(prefix), Escaped(t), list(plain));
  }

  // The whole line.
  if (index >= std::size(kFiles)) return;
  const std::string abs = root() + "/" + std::string(nameAt(index));
  const std::string quote = (mode & 16) != 0 ? "\"" : ((mode & 32) != 0 ? "'" : "");
  const std::string line = " " + quote + abs + quote + "\t";
  const auto ref = control::FileRefLine(line);
  FUZZ_CHECK(ref.has_value(), "the line \"{}\" is no reference", Escaped(line));
  const std::vector<std::string> back =
      control::parseRefTokens(*ref, [](std::string_view c) { return exists(std::string(c)); });
  FUZZ_CHECK(back == std::vector<std::string>{abs}, "the line \"{}\" gives \"{}\", read as {}",
             Escaped(line), Escaped(*ref), list(back));
}

}  // namespace

KESTOVAN_FUZZ_ENTRY(run)
