#include "rpcwire/value.h"

#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "rpcwire/framing.h"
#include "rpcwire/json_check.h"

namespace kestovan::rpcwire {

namespace {

// Whether JSON text (valid) has white space outside its strings, the only bytes compacting
// changes. Strings are stepped over from quote to quote.
bool hasLooseSpace(std::string_view s) {
  const char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = p[i];
    if (IsJSONSpace(c)) return true;
    if (c != '"') continue;
    for (size_t from = i + 1;;) {
      const void* q = std::memchr(p + from, '"', s.size() - from);
      if (q == nullptr) return false;
      const size_t at = static_cast<size_t>(static_cast<const char*>(q) - p);
      size_t b = at;
      while (b > i + 1 && p[b - 1] == '\\') --b;
      from = at + 1;
      if ((at - b) % 2 == 0) {
        i = at;
        break;
      }
    }
  }
  return false;
}

}  // namespace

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
  // Text that is compact already (what our writer made) is kept as it is; compacting is the slow
  // path, also for the error text of what is no JSON.
  if (ValidJSON(*text) && !hasLooseSpace(*text)) return text;
  return base::CompactJsonText(*text, /*escape_html=*/false);
}

}  // namespace kestovan::rpcwire
