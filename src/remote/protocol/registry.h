// The Remote V1 method registry: the fixed table of the 78 methods (direction, operation class,
// params and result records), its index by name, the check of its shape and the decode
// operations that turn raw params or results into validated records by method name.
//
// The table and its index are built once, on first use, and only read afterwards; any number of
// threads may use them at once.
#pragma once

#include <any>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/error.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"
#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {

// A JSON-RPC method name.
KESTOVAN_REMOTE_TEXT_TYPE(Method, Plain);

// The four directions of the table.
inline constexpr std::string_view kClientToHostRequest = "client_to_host_request";
inline constexpr std::string_view kHostToClientNotification = "host_to_client_notification";
inline constexpr std::string_view kHostToClientRequest = "host_to_client_request";
inline constexpr std::string_view kClientToHostNotification = "client_to_host_notification";

// The result record of the notifications: no fields.
struct NoResult {
  static const Record& Schema();
  bool operator==(const NoResult&) const = default;
};

// A record type as the registry hands it out: its field table and what makes, decodes and
// unwraps a value of it. Values travel as std::any holding the record by value.
struct RecordType {
  const Record& (*Schema)() = nullptr;
  const std::type_info* Info = nullptr;
  // A new value decoded strictly from raw JSON and validated (decodeAndValidate).
  base::Result<std::any> (*Decode)(std::string_view raw) = nullptr;
  // What a value holds: the record itself, or a reference to one (T*, const T*,
  // std::shared_ptr<T>, std::shared_ptr<const T>).
  enum class Held { Other, Value, NullReference };
  Held (*Find)(const std::any& v, const void** record) = nullptr;
  // A std::any holding a copy of the record at p.
  std::any (*Copy)(const void* p) = nullptr;

  std::string_view Name() const { return Schema().name; }
};

template <class T>
const RecordType* RecordTypeOf() {
  static const RecordType t = [] {
    RecordType r;
    r.Schema = &T::Schema;
    r.Info = &typeid(T);
    r.Decode = [](std::string_view raw) -> base::Result<std::any> {
      base::Result<T> v = decodeAndValidate<T>(raw);
      if (!v) return base::Fail(v.error());
      return std::any(std::move(*v));
    };
    r.Find = [](const std::any& v, const void** record) -> RecordType::Held {
      const void* p = nullptr;
      if (const T* direct = std::any_cast<T>(&v)) {
        *record = direct;
        return RecordType::Held::Value;
      }
      if (const auto* ptr = std::any_cast<T*>(&v)) {
        p = *ptr;
      } else if (const auto* cptr = std::any_cast<const T*>(&v)) {
        p = *cptr;
      } else if (const auto* sp = std::any_cast<std::shared_ptr<T>>(&v)) {
        p = sp->get();
      } else if (const auto* csp = std::any_cast<std::shared_ptr<const T>>(&v)) {
        p = csp->get();
      } else {
        return RecordType::Held::Other;
      }
      if (p == nullptr) return RecordType::Held::NullReference;
      *record = p;
      return RecordType::Held::Value;
    };
    r.Copy = [](const void* p) { return std::any(*static_cast<const T*>(p)); };
    return r;
  }();
  return &t;
}

// One entry of the table.
struct MethodSpec {
  protocol::Method Name;
  protocol::Direction Direction;  // one of the four above
  OperationClass Class;
  const RecordType* ParamsType = nullptr;
  const RecordType* ResultType = nullptr;  // NoResult for notifications
};

// Every entry, sorted by name in ascending byte order (a new list each call).
std::vector<MethodSpec> Registry();
// The entry of a method, or nullptr when it is not registered.
const MethodSpec* LookupMethod(std::string_view method);
// The table's shape: valid directions and the counts 78/69/3/3/3.
base::Error ValidateRegistry();

// The decode operations: the record (by value in the std::any) decoded and validated, or the
// error ("protocol: unregistered method %q", the direction's error, or the validation's).
base::Result<std::any> DecodeRequestParams(std::string_view method, std::string_view raw);
base::Result<std::any> DecodeResult(std::string_view method, std::string_view raw);
base::Result<std::any> DecodeBrokerResult(std::string_view method, std::string_view raw);
base::Result<std::any> DecodeBrokerNotificationParams(std::string_view method,
                                                      std::string_view raw);
// The client's side of the two host-initiated directions: a host notification's params
// ("... is not a Host notification" otherwise) and a broker request's params ("... is not a Broker
// request" otherwise).
base::Result<std::any> DecodeNotificationParams(std::string_view method, std::string_view raw);
base::Result<std::any> DecodeBrokerRequestParams(std::string_view method, std::string_view raw);

// ---- the parts, for the checks of other tables

// The table in its order of definition.
const std::vector<MethodSpec>& methodTable();
// The shape check of any table.
base::Error validateRegistryTable(const std::vector<MethodSpec>& table);
// The index check of any table: "protocol: duplicate method <name>" or "protocol: method types
// must be structs: <name>" (a missing record type). The start-up stops the program on either.
base::Error checkRegistryIndex(const std::vector<MethodSpec>& table);

}  // namespace kestovan::remote::protocol
