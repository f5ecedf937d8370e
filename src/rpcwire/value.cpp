#include "rpcwire/value.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::rpcwire {

Value::Value(base::Json v)
    : kind_(Kind::Json), json_(std::make_shared<const base::Json>(std::move(v))) {}

Value Value::Raw(std::string json_text) {
  Value v;
  v.kind_ = Kind::Raw;
  v.raw_ = std::move(json_text);
  return v;
}

Value Value::Lazy(std::function<base::Result<std::string>()> marshal) {
  Value v;
  v.kind_ = Kind::Lazy;
  v.lazy_ = std::move(marshal);
  return v;
}

base::Result<std::string> Value::Marshal() const {
  switch (kind_) {
    case Kind::None:
      return std::string("null");
    case Kind::Json:
      return base::WriteJson(*json_);
    case Kind::Raw:
      return raw_;
    case Kind::Lazy:
      if (!lazy_) return std::string("null");
      // A marshal function is the caller's code: what it throws fails this value only.
      try {
        return lazy_();
      } catch (const std::exception& e) {
        return base::Fail(base::NewError(std::string("rpcwire: marshal: ") + e.what()));
      } catch (...) {
        return base::Fail(base::NewError("rpcwire: marshal: unknown exception"));
      }
  }
  return std::string("null");
}

base::Result<std::string> Value::MarshalCompact() const {
  auto text = Marshal();
  if (!text || kind_ == Kind::None || kind_ == Kind::Json) return text;
  return base::CompactJsonText(*text, /*escape_html=*/false);
}

}  // namespace kestovan::rpcwire
