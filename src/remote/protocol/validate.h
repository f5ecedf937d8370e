// The validation engine: every params object, result and broker payload of Remote V1 is decoded
// strictly and checked through it, driven by the records' field tables (schema.h), the
// identifier and enumeration tables (types.h) and the records' own checks.
//
// Failures are errors with one text, the first fault only: required keys, strict decode,
// trailing data, then field by field in declaration order (value rules, "validate" rules, the
// nested record's check), the top-level record's own check last. Paths are rooted at "params"
// ("params.items[2].target.sessionId").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/protocol/schema.h"

namespace kestovan::remote::protocol {

// An error of the engine or of a record check: one text.
class validationFailure final : public base::ErrorObject {
 public:
  explicit validationFailure(std::string message) : message(std::move(message)) {}
  std::string Message() const override { return message; }
  std::string message;
};
base::Error validationError(std::string message);

// Decodes raw JSON into *out (a value of rec's record type, freshly value-initialised) and
// validates it: empty or blank input reads as "{}"; then the required-key check, the strict
// decode ("params do not match the registered type"), the trailing-data check ("params contain
// trailing JSON") and validateDecoded.
base::Error decodeAndValidate(std::string_view raw, const Record& rec, void* out);
template <class T>
base::Result<T> decodeAndValidate(std::string_view raw) {
  T v{};
  if (base::Error err = decodeAndValidate(raw, T::Schema(), &v)) return base::Fail(err);
  return v;
}

// The value rules over the whole record under the path "params", then the record's own check
// (its failure text stands alone).
base::Error validateDecoded(const Record& rec, const void* v);
template <class T>
base::Error validateDecoded(const T& v) {
  return validateDecoded(T::Schema(), &v);
}

// The required-key check over raw JSON at a path: the value must be a JSON object (null counts
// as one without keys), required keys present, no key null unless nullable or externalizable,
// nested records, lists of records and raw members checked in turn.
base::Error validateRequiredJSON(std::string_view raw, const Record& rec, std::string_view path);

// The value rules of one value of type t at path (optional: the field is optional).
base::Error validateValue(const Type& t, const void* v, std::string_view path, bool optional);
// The "validate" rules of one field's value.
base::Error validateTag(const FieldDesc& f, const void* v, std::string_view path);
// A numeric value as a double (any other kind reads as 0).
double numericValue(const Type& t, const void* v);
// The relative-path rule: empty passes; the texts "must be a primary-relative POSIX-like path"
// and "must not escape the primary workspace".
base::Error validateRelativePath(std::string_view value);
// Blank: nothing but white space, Unicode's included (U+00A0, U+3000, ...): the one meaning of
// "not blank" in the rules and the records' checks.
bool isBlank(std::string_view s);
// Exactly n characters from 0-9 and a-f.
bool validLowerHex(std::string_view s, size_t n);
// RFC 6901 form: not empty, starts with "/", every "~" followed by "0" or "1".
bool validJSONPointer(std::string_view value);
// One of the nine maintenance command lines a "controlledCommand" field may hold.
bool allowedCLICommand(std::string_view value);
// The "rfc3339" rule: a date and time with a zone (Z or an offset), fractional seconds allowed,
// years 0000 to 9999.
bool validRFC3339(std::string_view value);

// The JSON text of a record (compact; "<", ">" and "&" escaped as \u003c, \u003e, \u0026):
// fields in declaration order, an embedded envelope's in place, optional fields left out when
// empty, a required list with no elements as [], an absent reference as null. A record with its
// own encoding (Record::marshal) is written by it, also when nested.
base::Result<std::string> Encode(const Record& rec, const void* v);
template <class T>
base::Result<std::string> Encode(const T& v) {
  return Encode(T::Schema(), &v);
}
// The field-by-field form of rec itself even when it has an encoding of its own (what that
// encoding starts from); nested records still use theirs.
base::Result<std::string> encodeFields(const Record& rec, const void* v);

// The descriptive table of the cross-field rules the records' checks enforce, by record name.
// Each is a record of its own, so that the table encodes with its JSON keys; every key is left
// out when empty.
struct SchemaVariant {
  std::vector<std::string> Values;
  std::vector<std::string> Required;
  std::vector<std::string> Forbidden;
  std::vector<std::string> RequiredTrue;
  std::vector<std::string> RequiredFalse;
  static const Record& Schema();
  bool operator==(const SchemaVariant&) const = default;
};
struct SchemaDiscriminator {
  std::string Property;
  std::vector<SchemaVariant> Variants;
  static const Record& Schema();
  bool operator==(const SchemaDiscriminator&) const = default;
};
struct SchemaValidation {
  std::vector<std::string> Invariants;
  std::optional<SchemaDiscriminator> Discriminator;
  static const Record& Schema();
  bool operator==(const SchemaValidation&) const = default;
};
std::map<std::string, SchemaValidation> buildCustomSchemaContracts();
// The table, built once.
const std::map<std::string, SchemaValidation>& SchemaContracts();

}  // namespace kestovan::remote::protocol
