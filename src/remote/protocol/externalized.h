// Externalized fields: a long text of a snapshot, history page or session event may leave the
// frame; the frame then holds null at its place and lists an ExternalizedField naming the place
// by a JSON pointer (RFC 6901). What places may be named (the fields marked externalizable in the
// records' tables, and the event wire places below an event), how an owner's list is checked,
// and the owner's encoding that writes the nulls.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "remote/protocol/schema.h"

namespace kestovan::remote::protocol {

struct ExternalizedField;

// The unescaped reference tokens of an externalized pointer into an owner of record type owner:
// "externalized jsonPointer must be RFC 6901" for a pointer of the wrong form, "jsonPointer does
// not identify a schema-marked externalizable string" when the tokens do not end on an
// externalizable place of the owner. In a token "~1" turns into "/" first, then "~0" into "~".
base::Result<std::vector<std::string>> parseExternalizablePointer(const Record& owner,
                                                                  std::string_view pointer);

// Whether the tokens, walked from a value of type t (or a record), end on an externalizable text:
// record keys and canonical list indexes only; below an event wire record (a session event's
// "event", a live event of the runtime state) the places are eventwire::ExternalizableFields.
bool externalizablePointerType(const Type& t, std::span<const std::string> tokens);
bool externalizablePointerType(const Record& rec, std::span<const std::string> tokens);

// The index a list token names: "array index is not canonical" (empty, or a leading zero in two
// or more characters), "array index is invalid" (not only decimal digits, or beyond int64).
base::Result<int64_t> canonicalArrayIndex(std::string_view token);

// An owner's list, entry by entry: the entry's own rules and check (paths rooted at "params"),
// then its pointer, then "externalized jsonPointer values must be unique".
base::Error validateExternalizedPointers(const Record& owner,
                                         const std::vector<ExternalizedField>& list);

// The JSON of an owner (v, of record type owner) with its externalized places written as null:
// the list checked, the owner encoded field by field; with entries, re-read into a tree that
// keeps number literals, each place set to null, written again with object members in ascending
// byte order of their keys. With an empty list, the field-by-field bytes as they are.
base::Result<std::string> marshalExternalizedOwner(const Record& owner, const void* v,
                                                   const std::vector<ExternalizedField>& list);

// JSON bytes as a tree whose numbers keep their literal text: "externalized owner JSON is
// invalid" when the bytes do not hold a well-formed first value, "externalized owner JSON has
// trailing or invalid data" when anything but white space follows that value.
base::Result<base::Json> decodeJSONTree(std::string_view bytes);

// Sets the value at the place the tokens name; the texts "externalized pointer cannot replace the
// document root", "... array index is out of range", "... parent is null", "... target is
// absent", "... parent is absent", "... crosses a scalar value".
base::Error replaceJSONPointer(base::Json& tree, std::span<const std::string> tokens,
                               base::Json value);

}  // namespace kestovan::remote::protocol
