// The YAML front matter of Markdown files: the forgiving split and the typed decode.
//
// Properties: nothing crashes or runs away (deep nesting, aliases and repeated keys are read in
// bounded time and memory); what Split gives is bounded by the size of the header; the decoded
// header tree is bounded too; the body is the same whichever of the two reads it; the items of
// every field read as a list carry no blank or quote around them, and joined the way Split joins
// a list they read back as the same items.
#include "frontmatter/frontmatter.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace kestovan::fuzz {
namespace {

// The reader's own budget: a header may expand to 10,000 values and 1 MiB of text, plus two of
// each per header byte. More than that (with a little slack) counts as a blow-up.
constexpr size_t kMinNodes = 10'000;
constexpr size_t kMinBytes = 1 << 20;
constexpr size_t kPerByte = 2;
constexpr size_t kSlack = 16;

// A record that declares every key and measures the tree it is given.
class Measure final : public frontmatter::Record {
 public:
  bool Declares(std::string_view) const override { return true; }
  base::Error Assign(const frontmatter::Node& header) override {
    add(header);
    return {};
  }
  size_t nodes = 0;
  size_t bytes = 0;

 private:
  void add(const frontmatter::Node& n) {
    ++nodes;
    bytes += n.text.size();
    for (const auto& item : n.items) add(item);
    for (const auto& [key, value] : n.entries) {
      bytes += key.size();
      add(value);
    }
  }
};

// The inline-list reading of a field value (a skill's tools, triggers, requires).
void checkListItems(std::string_view value) {
  constexpr std::string_view kWrapping = " \t\n\v\f\r\"'";
  const std::vector<std::string> items = frontmatter::ListItems(value);
  std::string joined;
  for (const std::string& item : items) {
    FUZZ_CHECK(!item.empty() && kWrapping.find(item.front()) == std::string_view::npos &&
                   kWrapping.find(item.back()) == std::string_view::npos,
               "the list \"{}\" gives the item \"{}\"", Escaped(value), Escaped(item));
    if (!joined.empty()) joined += ", ";
    joined += item;
  }
  FUZZ_CHECK(frontmatter::ListItems(joined) == items,
             "the items of \"{}\" joined as \"{}\" read back as other items", Escaped(value),
             Escaped(joined));
}

void run(std::string_view text) {
  const size_t node_bound = kMinNodes + kPerByte * text.size() + kSlack;
  const size_t byte_bound = kMinBytes + kPerByte * text.size() + kSlack;
  // Split joins list items with ", ".
  const size_t bound = byte_bound + 2 * node_bound;
  frontmatter::SplitResult split = frontmatter::Split(text);
  size_t field_bytes = 0;
  for (const auto& [k, v] : split.fields) field_bytes += k.size() + v.size();
  FUZZ_CHECK(field_bytes <= bound, "Split made {} bytes of fields from {} bytes", field_bytes,
             text.size());
  FUZZ_CHECK(split.body.size() <= text.size(), "the body is longer than the text");

  for (const auto& [key, value] : split.fields) checkListItems(value);

  Measure m;
  auto body = frontmatter::Decode(text, m, false);
  FUZZ_CHECK(m.nodes <= node_bound && m.bytes <= byte_bound,
             "Decode made {} nodes, {} bytes from {} bytes", m.nodes, m.bytes, text.size());
  if (body) {
    FUZZ_CHECK(*body == split.body, "Decode and Split disagree on the body of \"{}\"",
               Escaped(text));
  }
  Measure strict;
  auto strict_body = frontmatter::Decode(text, strict, true);
  FUZZ_CHECK(strict_body.has_value() == body.has_value(),
             "a record that declares every key decodes differently when strict: \"{}\"",
             Escaped(text));
}

}  // namespace
}  // namespace kestovan::fuzz

KESTOVAN_FUZZ_ENTRY(kestovan::fuzz::run)
