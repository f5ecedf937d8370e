// The YAML header ("front matter") of the Markdown-with-header files: skill files, slash command
// files, plugin agents and skills, subagent profiles, memory facts and output styles.
//
// The header is the lines between a first line "---" and the next line "---" (both compared with
// surrounding white space trimmed); the body is everything after the closing marker. CR LF pairs
// count as line feeds, and a leading UTF-8 byte-order mark is not part of the text.
//
// Headers come with cloned repositories, so the reader bounds its work: a header of at most
// 256 KiB, nested at most 64 levels, with no alias inside the value it names, and expanding
// (aliases counted at each use) to at most 10,000 + 2 per header byte values and 1 MiB + 2 per
// header byte of text. Time and memory stay linear in the header's size.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestovan::frontmatter {

// Split's forgiving view of a header: lower-cased, trimmed keys to trimmed texts.
using Fields = std::map<std::string, std::string>;

struct SplitResult {
  Fields fields;  // empty when there is no usable header
  std::string body;
};

// Separates header and body. Never fails: a header that is not valid YAML, exceeds the limits
// above, or whose top level is not a mapping, gives no fields (the body is still the text after
// the closing marker).
// Nested mappings are flattened (a nested key replaces an earlier one of the same name), lists
// become their non-empty items joined with ", " ("[...]" around them for "argument-hint"), and
// scalars are kept as written ("true", "3" and "~" stay texts). A key seen again replaces the
// earlier value.
SplitResult Split(std::string_view text);

namespace detail {
// Split's fields of a header (the lines between the markers) read by the YAML parser, and by the
// quick reader of the simple form most headers have (none when the header is not in that form).
// Split uses the second where it can; tests hold the two equal.
Fields FieldsByParser(std::string_view header);
std::optional<Fields> FieldsBySimpleForm(std::string_view header);
}  // namespace detail

// A header value as the YAML reader saw it, before any type is given to it. An alias reads as a
// copy of the value it names.
struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMapping };
  struct Entry;

  Kind kind = Kind::kNull;
  // A scalar's text without its quotes; for a null, "~", "null" or "" as written.
  std::string text;
  // The scalar was quoted or tagged !!str: always a text, never a number, boolean or null.
  bool quoted = false;
  int line = 0;                // 1-based, within the header
  std::vector<Node> items;     // kSequence
  std::vector<Entry> entries;  // kMapping, in document order

  // The value of key in a mapping (the last one when repeated), or null.
  const Node* Get(std::string_view key) const;
};

// A mapping entry. Kept out of Node's body: a standard pair or map of a type that is still being
// defined is not allowed, a vector of it is.
struct Node::Entry {
  std::string key;
  Node value;
};

// A typed record a header decodes into.
class Record {
 public:
  virtual ~Record() = default;
  // Whether the record has a field for this top-level header key.
  virtual bool Declares(std::string_view key) const = 0;
  // Takes the header's top-level mapping. An error is returned by Decode unchanged.
  virtual base::Error Assign(const Node& header) = 0;
};

// Decodes the header into dest and returns the body. With strict set, a top-level key that dest
// does not declare fails ("front matter: line N: unknown field \"key\""). A missing, blank or
// empty (null) header leaves dest untouched and is no error. A YAML error, a header over the
// limits above ("front matter: header nests deeper than 64 levels", ...), a top level that is not
// a mapping, or dest's own error fails the call with no body.
base::Result<std::string> Decode(std::string_view text, Record& dest, bool strict);

// The items of a list-valued field as Split gives it (or as a user wrote it by hand): one outer
// "[...]" dropped when no other bracket is inside, split at ",", each item stripped of the blanks
// and quote characters around it (until neither is left), empty items dropped; order and duplicates
// kept. Items joined with ", " (as Split joins the items of a list written back) read back as the
// same items.
std::vector<std::string> ListItems(std::string_view value);

// Writing headers that the readers above give back exactly.

// A header value as a YAML scalar, written after "key: " (or as an item of a flow list with
// in_flow set): plain only when it starts with a letter, holds no ":", "#", control or
// non-printable character (nor ",[]{}" in a flow list), ends without a blank and is not a word
// that reads as a boolean or null; double-quoted with escapes otherwise (so time stamps,
// numbers, "yes", "null", "" and leading blanks are always quoted). The code points that stand
// for a file's bytes that are not UTF-8 (U+10FF80..U+10FFFF) stay in the quotes as they are.
std::string Scalar(std::string_view value, bool in_flow = false);

// The bytes to store for a file text (header and body) so that a read through
// fileutil::encoding and Split or Decode gives back exactly that text:
// - the readers take CR LF as a line feed, so a text holding a CR LF of its own (a body that had
//   CR CR LF) is written with every line feed as CR LF, each then losing only the CR added to it;
// - U+10FF80..U+10FFFF, which the encoding layer makes of a file's bytes that are not UTF-8, are
//   written as those bytes again (unless the bytes would make the file read as another encoding).
// Any other text is returned unchanged.
std::string StoredBytes(std::string_view text);

}  // namespace kestovan::frontmatter
