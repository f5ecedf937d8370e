// How a Remote V1 record describes itself: one field table per record (JSON key, optional,
// nullable and externalizable markers, "validate" rules, the record's own check), read by the
// validation engine (decode, encode, the rule walk) and by everything that needs to walk a record
// generically (method registry, JSON pointers, the mutation ledger).
//
// A record is a plain struct with public fields and a static Schema():
//
//   struct LeaseInfo {
//     protocol::LeaseID LeaseID;
//     int64_t TTLMillis = 0;
//     int64_t PingIntervalMs = 0;
//     base::Error Validate() const;       // its own check, when it has one
//     static const Record& Schema();
//   };
//
//   const Record& LeaseInfo::Schema() {
//     static const Record r = Record::Of<LeaseInfo>("LeaseInfo", {
//         Field(&LeaseInfo::LeaseID, "LeaseID", "leaseId"),
//         Field(&LeaseInfo::TTLMillis, "TTLMillis", "ttlMs", "min=1"),
//         Field(&LeaseInfo::PingIntervalMs, "PingIntervalMs", "pingIntervalMs", "min=1"),
//     });
//     return r;
//   }
//
// Field types: std::string and the text types below (identifiers, enumerations), bool, int64_t
// (integer), uint64_t (unsigned integer), double (number), RawJSON (raw JSON text),
// std::optional<T> (a reference: absent or a value; null decodes to absent), std::vector<T> (a
// list) and records. An envelope (HostMutation, SessionMutation, ...) is a public base of the
// record and is entered with Embed: its keys stand directly in the containing object. Envelopes
// have no Validate of their own (a derived record would otherwise inherit it as its check), and
// their fields are entered once, in the envelope's own table (Field(&Derived::BaseMember, ...)
// would measure the member's offset in the base, not in the record).
//
// Presence: absent, null and empty differ only where the type says so. A required field must be
// present and not null (unless marked nullable or externalizable); an optional field
// ("key,omitempty") may be absent, is left out when empty (empty text, 0, false, absent
// reference, empty list, a record whose fields are all empty) and its rules are skipped when
// empty. Use std::optional where a present empty value means something ("goal": "").
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestovan::remote::protocol {

struct Record;

// Raw JSON text kept exactly as received (empty: no value). Written compactly as it stands.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// What a text type is to the validation rules.
enum class TextClass : uint8_t { Plain, Identifier, Enumeration };

// Declares a text type of the protocol: a std::string that knows its type name and class.
#define KESTOVAN_REMOTE_TEXT_TYPE(Name, Class)                                              \
  struct Name : std::string {                                                               \
    using std::string::string;                                                              \
    Name() = default;                                                                       \
    Name(const std::string& s) : std::string(s) {}       /* NOLINT: text converts freely */ \
    Name(std::string&& s) : std::string(std::move(s)) {} /* NOLINT */                       \
    static constexpr std::string_view kTextTypeName = #Name;                                \
    static constexpr ::kestovan::remote::protocol::TextClass kTextClass =                   \
        ::kestovan::remote::protocol::TextClass::Class;                                     \
  }
#define KESTOVAN_REMOTE_ID_TYPE(Name) KESTOVAN_REMOTE_TEXT_TYPE(Name, Identifier)
#define KESTOVAN_REMOTE_ENUM_TYPE(Name) KESTOVAN_REMOTE_TEXT_TYPE(Name, Enumeration)

enum class Kind : uint8_t { Text, Bool, Int, Uint, Float, Raw, Optional, List, Record };

// A slot the validation engine fills on first use (what it derives from a table once: a record's
// flattened keys and parsed rules, an enumeration's allowed values). A copy starts empty.
struct EngineCache {
  mutable std::atomic<const void*> ptr{nullptr};
  EngineCache() = default;
  EngineCache(const EngineCache&) noexcept {}
  EngineCache& operator=(const EngineCache&) noexcept { return *this; }
};

// A field's C++ type as the engine walks it. One per C++ type, made by TypeOf<T>().
struct Type {
  Kind kind = Kind::Text;
  // "string", "bool", "int64", "uint64", "float64", "RawJSON", the text type's name ("SessionID"),
  // the record's name; "*" + element for an optional, "[]" + element for a list.
  std::string name;
  TextClass text_class = TextClass::Plain;
  // Optional and List: the element type.
  const Type* elem = nullptr;
  // Record: its table.
  const Record& (*record)() = nullptr;

  // Every kind: sets the value to its value-initialised state (a repeated key decodes afresh).
  void (*zero)(void*) = nullptr;

  // Text: the std::string of the value.
  std::string* (*text)(void*) = nullptr;
  const std::string* (*ctext)(const void*) = nullptr;
  // Optional.
  bool (*has)(const void*) = nullptr;
  const void* (*get)(const void*) = nullptr;
  void* (*emplace)(void*) = nullptr;  // engaged with a value-initialised element; returns it
  void (*reset)(void*) = nullptr;
  // List.
  size_t (*size)(const void*) = nullptr;
  const void* (*at)(const void*, size_t) = nullptr;
  void* (*mut_at)(void*, size_t) = nullptr;
  void* (*append)(void*) = nullptr;  // a value-initialised element at the end; returns it
  void (*clear)(void*) = nullptr;

  EngineCache cache;  // the engine's: an enumeration's allowed values, a record's plan
};

// Markers of a field beyond its key and rules.
enum Marks : uint8_t {
  kNoMarks = 0,
  kNullable = 1,        // "nullable": a required key may be null
  kExternalizable = 2,  // "externalizable": a text that may travel as a content reference (null)
};

struct FieldDesc {
  std::string_view member;  // the C++ member's name ("TTLMillis")
  std::string_view key;     // the JSON key ("ttlMs"); "-" keeps the field off the wire
  bool optional = false;    // the key's option "omitempty" or "omitzero"
  bool nullable = false;
  bool externalizable = false;
  bool embedded = false;      // an envelope: its fields stand in the containing object
  std::string_view validate;  // the "validate" rule list ("min=1,max=1000")
  size_t offset = 0;          // of the member in the record
  const Type* type = nullptr;

  void* In(void* rec) const { return static_cast<char*>(rec) + offset; }
  const void* In(const void* rec) const { return static_cast<const char*>(rec) + offset; }
};

struct Record {
  std::string_view name;
  std::vector<FieldDesc> fields;
  // The record's own check (its Validate), when it has one.
  base::Error (*check)(const void*) = nullptr;
  // A record with a JSON encoding of its own (the externalized owners) sets this; the engine's
  // encoder calls it in place of the field-by-field form.
  base::Result<std::string> (*marshal)(const void*) = nullptr;

  EngineCache cache;  // the engine's plan of this table

  template <class R>
  static Record Of(std::string_view name, std::vector<FieldDesc> fields);
};

template <class T>
const Type* TypeOf();

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Elem = T;
};

template <class T>
concept TextType = std::derived_from<T, std::string> && requires {
  { T::kTextTypeName } -> std::convertible_to<std::string_view>;
  { T::kTextClass } -> std::convertible_to<TextClass>;
};
template <class T>
concept RecordType = requires {
  { T::Schema() } -> std::same_as<const Record&>;
};
template <class T>
concept HasOwnCheck = requires(const T& v) {
  { v.Validate() } -> std::same_as<base::Error>;
};

template <class T>
Type MakeType() {
  Type t;
  if constexpr (std::is_same_v<T, std::string> || TextType<T>) {
    t.kind = Kind::Text;
    if constexpr (TextType<T>) {
      t.name = std::string(T::kTextTypeName);
      t.text_class = T::kTextClass;
    } else {
      t.name = "string";
    }
    t.text = [](void* p) -> std::string* { return static_cast<std::string*>(static_cast<T*>(p)); };
    t.ctext = [](const void* p) -> const std::string* {
      return static_cast<const std::string*>(static_cast<const T*>(p));
    };
  } else if constexpr (std::is_same_v<T, bool>) {
    t.kind = Kind::Bool;
    t.name = "bool";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    t.kind = Kind::Int;
    t.name = "int64";
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    t.kind = Kind::Uint;
    t.name = "uint64";
  } else if constexpr (std::is_same_v<T, double>) {
    t.kind = Kind::Float;
    t.name = "float64";
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    t.kind = Kind::Raw;
    t.name = "RawJSON";
  } else if constexpr (IsOptional<T>::value) {
    using E = typename IsOptional<T>::Elem;
    t.kind = Kind::Optional;
    t.elem = TypeOf<E>();
    t.name = "*" + t.elem->name;
    t.has = [](const void* p) { return static_cast<const T*>(p)->has_value(); };
    t.get = [](const void* p) -> const void* { return &**static_cast<const T*>(p); };
    t.emplace = [](void* p) -> void* { return &static_cast<T*>(p)->emplace(); };
    t.reset = [](void* p) { static_cast<T*>(p)->reset(); };
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Elem;
    t.kind = Kind::List;
    t.elem = TypeOf<E>();
    t.name = "[]" + t.elem->name;
    t.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t.at = [](const void* p, size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; };
    t.mut_at = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
    t.append = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
    t.clear = [](void* p) { static_cast<T*>(p)->clear(); };
  } else if constexpr (RecordType<T>) {
    t.kind = Kind::Record;
    t.record = &T::Schema;
    // name stays empty: a record's name is its table's (record().name), read when needed, so
    // that making the Type never builds a table.
  } else {
    static_assert(sizeof(T) == 0, "not a Remote V1 field type");
  }
  t.zero = [](void* p) { *static_cast<T*>(p) = T{}; };
  return t;
}

}  // namespace detail

// The one Type of T.
template <class T>
const Type* TypeOf() {
  static const Type t = detail::MakeType<T>();
  return &t;
}

// A field of record R: &R::Member, the member's name, the JSON key with its options
// ("cursor,omitempty"), the "validate" rules and the markers.
template <class R, class M>
FieldDesc Field(M R::*member, std::string_view name, std::string_view json,
                std::string_view validate = {}, uint8_t marks = kNoMarks) {
  static const R probe{};
  FieldDesc f;
  f.member = name;
  const size_t comma = json.find(',');
  f.key = json.substr(0, comma);
  for (std::string_view opts = comma == std::string_view::npos ? std::string_view{}
                                                               : json.substr(comma + 1);
       !opts.empty();) {
    const size_t next = opts.find(',');
    const std::string_view opt = opts.substr(0, next);
    if (opt == "omitempty" || opt == "omitzero") f.optional = true;
    opts = next == std::string_view::npos ? std::string_view{} : opts.substr(next + 1);
  }
  f.nullable = (marks & kNullable) != 0;
  f.externalizable = (marks & kExternalizable) != 0;
  f.validate = validate;
  f.offset = static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                                 reinterpret_cast<const char*>(&probe));
  f.type = TypeOf<M>();
  return f;
}

// An envelope Base embedded in record R (a public base class): its fields stand in R's object.
template <class R, class Base>
FieldDesc Embed(std::string_view name) {
  static_assert(std::is_base_of_v<Base, R> && detail::RecordType<Base>);
  static const R probe{};
  FieldDesc f;
  f.member = name;
  f.embedded = true;
  f.offset = static_cast<size_t>(reinterpret_cast<const char*>(static_cast<const Base*>(&probe)) -
                                 reinterpret_cast<const char*>(&probe));
  f.type = TypeOf<Base>();
  return f;
}

template <class R>
Record Record::Of(std::string_view name, std::vector<FieldDesc> fields) {
  Record r;
  r.name = name;
  r.fields = std::move(fields);
  if constexpr (detail::HasOwnCheck<R>) {
    r.check = [](const void* p) { return static_cast<const R*>(p)->Validate(); };
  }
  return r;
}

}  // namespace kestovan::remote::protocol
