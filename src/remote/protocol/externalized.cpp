/*
 * Decides which places of a record may be lifted out of its JSON and writes the record with null
 * at those places. An owner's list is first checked against the record tables alone: each pointer
 * is split into unescaped tokens and walked through the field descriptions, switching to the
 * eventwire paths where a field carries raw events. Only then is the owner encoded, parsed into a
 * tree and changed, so a pointer that fits the types can still fail because the data has no such
 * element. The first failure ends the work and is returned.
 */
#include "remote/protocol/externalized.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "eventwire/wire.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {

namespace {

// The fields whose value is an event wire record carried as raw JSON (a list of them for the
// live events): below them the pointer walk follows the event places of eventwire.
bool carriesEvents(const Record& rec, const FieldDesc& f) {
  // Matched by record name and JSON key, so a rename of either in the record tables must be
  // repeated here, or the walk would stop at the raw value and refuse every place below it.
  return (rec.name == "SessionEvent" && f.key == "event") ||
         (rec.name == "SessionRuntimeState" && f.key == "liveEvents");
}

// Whether tokens name one of the event wire places ("ask.questions[].prompt": keys, and after a
// key marked "[]" a canonical index).
bool eventPlace(std::span<const std::string> tokens) {
  // For the path ask.questions[].prompt the tokens ask, questions, 0, prompt match: two keys, one
  // index, one key, so at ends at 4, the number of tokens.
  for (std::string_view path : eventwire::ExternalizableFields()) {
    size_t at = 0;
    bool match = true;
    while (match && !path.empty()) {
      const size_t dot = path.find('.');
      std::string_view seg = path.substr(0, dot);
      path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
      const bool list = seg.ends_with("[]");
      if (list) seg.remove_suffix(2);
      if (at >= tokens.size() || tokens[at] != seg) {
        match = false;
        break;
      }
      ++at;
      if (list) {
        if (at >= tokens.size() || !canonicalArrayIndex(tokens[at])) {
          match = false;
          break;
        }
        ++at;
      }
    }
    // The token count must match too: a path that covers only the first tokens names something
    // above the place asked for.
    if (match && at == tokens.size()) return true;
  }
  return false;
}

bool isTextThroughReference(const Type* t) {
  if (t->kind == Kind::Optional) t = t->elem;
  return t->kind == Kind::Text;
}

bool rawEvents(const Type& t, std::span<const std::string> tokens) {
  const Type* at = &t;
  if (at->kind == Kind::Optional) at = at->elem;
  if (at->kind == Kind::List) {
    if (tokens.empty() || !canonicalArrayIndex(tokens.front())) return false;
    tokens = tokens.subspan(1);
    at = at->elem;
  }
  return at->kind == Kind::Raw && eventPlace(tokens);
}

}  // namespace

base::Result<int64_t> canonicalArrayIndex(std::string_view token) {
  if (token.empty() || (token.size() >= 2 && token.front() == '0')) {
    return base::Fail(validationError("array index is not canonical"));
  }
  int64_t v = 0;
  // from_chars takes a minus sign and stops quietly at the first non-digit, so the sign and the
  // end position are checked as well: 1a parses as 1 but leaves the a unread.
  const auto res = std::from_chars(token.data(), token.data() + token.size(), v);
  if (token.front() == '-' || token.front() == '+' || res.ec != std::errc{} ||
      res.ptr != token.data() + token.size()) {
    return base::Fail(validationError("array index is invalid"));
  }
  return v;
}

bool externalizablePointerType(const Record& rec, std::span<const std::string> tokens) {
  if (tokens.empty()) return false;
  for (const FieldDesc& f : rec.fields) {
    if (f.embedded) {
      // An embedded field uses up no token: its record is searched with the same tokens, and a
      // miss there goes on to the next field.
      if (externalizablePointerType(*f.type, tokens)) return true;
      continue;
    }
    if (f.key == "-" || f.key != tokens.front()) continue;
    // The last token must land on a field that is both marked and a text, with one optional looked
    // through.
    if (tokens.size() == 1) return f.externalizable && isTextThroughReference(f.type);
    if (carriesEvents(rec, f)) return rawEvents(*f.type, tokens.subspan(1));
    return externalizablePointerType(*f.type, tokens.subspan(1));
  }
  return false;
}

bool externalizablePointerType(const Type& t, std::span<const std::string> tokens) {
  const Type* at = &t;
  if (at->kind == Kind::Optional) at = at->elem;
  if (tokens.empty()) return false;
  switch (at->kind) {
    case Kind::List:
      if (!canonicalArrayIndex(tokens.front())) return false;
      // A list spends one token on the index and a record spends none, since the record's own walk
      // reads the key. The size of the index is not checked here, as only types are known.
      return externalizablePointerType(*at->elem, tokens.subspan(1));
    case Kind::Record:
      return externalizablePointerType(at->record(), tokens);
    default:
      return false;
  }
}

namespace {

// Built anew rather than replaced in place: g++ 12 at -O2 warns falsely (-Wrestrict) about
// std::string::replace here.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t from_at = 0;
  // The search goes on behind the replaced text, so inserted characters are not matched again.
  // from must not be empty, or the search would never move forward.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, from_at)) {
    out.append(s, from_at, at - from_at);
    out.append(to);
    from_at = at + from.size();
  }
  out.append(s, from_at, std::string::npos);
  s = std::move(out);
}

std::vector<std::string> pointerTokens(std::string_view pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  // Drops the leading slash without looking at it, so callers pass only pointers whose form is
  // already checked.
  std::string_view rest = pointer.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    std::string tok(rest.substr(0, slash));
    // In this order ~01 ends as ~1; the other way round it would become ~1 and then a slash.
    replaceAll(tok, "~1", "/");
    replaceAll(tok, "~0", "~");
    tokens.push_back(std::move(tok));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return tokens;
}

}  // namespace

base::Result<std::vector<std::string>> parseExternalizablePointer(const Record& owner,
                                                                  std::string_view pointer) {
  if (!validJSONPointer(pointer)) {
    return base::Fail(validationError("externalized jsonPointer must be RFC 6901"));
  }
  std::vector<std::string> tokens = pointerTokens(pointer);
  if (!externalizablePointerType(owner, tokens)) {
    return base::Fail(
        validationError("jsonPointer does not identify a schema-marked externalizable string"));
  }
  return tokens;
}

base::Error validateExternalizedPointers(const Record& owner,
                                         const std::vector<ExternalizedField>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    const ExternalizedField& entry = list[i];
    if (base::Error err = validateDecoded(entry)) return err;
    base::Result<std::vector<std::string>> tokens =
        parseExternalizablePointer(owner, entry.JSONPointer);
    if (!tokens) return tokens.error();
    for (size_t j = 0; j < i; ++j) {
      if (list[j].JSONPointer == entry.JSONPointer) {
        return validationError("externalized jsonPointer values must be unique");
      }
    }
  }
  return {};
}

base::Result<base::Json> decodeJSONTree(std::string_view bytes) {
  // The two failures are told apart by the parser's message text, so a change of that wording
  // would turn trailing data into the plain invalid error.
  base::Result<base::Json> tree = base::ParseJsonKeepNumbers(bytes);
  if (tree) return tree;
  // The reader stops after a complete first value only when something follows it.
  if (tree.error().Message().find("after top-level value") != std::string::npos) {
    return base::Fail(validationError("externalized owner JSON has trailing or invalid data"));
  }
  return base::Fail(validationError("externalized owner JSON is invalid"));
}

base::Error replaceJSONPointer(base::Json& tree, std::span<const std::string> tokens,
                               base::Json value) {
  if (tokens.empty()) {
    return validationError("externalized pointer cannot replace the document root");
  }
  base::Json* at = &tree;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const bool last = i + 1 == tokens.size();
    const std::string& tok = tokens[i];
    if (at->is_array()) {
      base::Result<int64_t> idx = canonicalArrayIndex(tok);
      if (!idx || static_cast<uint64_t>(*idx) >= at->size()) {
        return validationError("externalized pointer array index is out of range");
      }
      base::Json& elem = (*at)[static_cast<size_t>(*idx)];
      if (last) {
        elem = std::move(value);
        return {};
      }
      // Checked only on the way down: a target that is already null may be set again.
      if (elem.is_null()) return validationError("externalized pointer parent is null");
      at = &elem;
    } else if (at->is_object()) {
      auto it = at->find(tok);
      if (last) {
        // Keys are never added; a field the encoder left out is an error, not a place for a new
        // null.
        if (it == at->end()) return validationError("externalized pointer target is absent");
        it.value() = std::move(value);
        return {};
      }
      if (it == at->end() || it.value().is_null()) {
        return validationError("externalized pointer parent is absent");
      }
      at = &it.value();
    } else {
      return validationError("externalized pointer crosses a scalar value");
    }
  }
  return {};
}

base::Result<std::string> marshalExternalizedOwner(const Record& owner, const void* v,
                                                   const std::vector<ExternalizedField>& list) {
  if (base::Error err = validateExternalizedPointers(owner, list)) return base::Fail(err);
  // v is read through the owner's table, so it must point to an object of that record type.
  base::Result<std::string> bytes = encodeFields(owner, v);
  if (!bytes || list.empty()) return bytes;
  base::Result<base::Json> tree = decodeJSONTree(*bytes);
  if (!tree) return base::Fail(tree.error());
  for (const ExternalizedField& entry : list) {
    // The pointers passed the check above, so they can be split again without testing.
    const std::vector<std::string> tokens = pointerTokens(entry.JSONPointer);
    if (base::Error err = replaceJSONPointer(*tree, tokens, nullptr)) return base::Fail(err);
  }
  base::JsonWriteOptions opts;
  opts.sort_keys = true;
  return base::WriteJson(*tree, opts);
}

}  // namespace kestovan::remote::protocol
