// A value to send over the line connection (params of a request or notification, a result, the
// data of an error), serialised only when its frame is built, so a value that cannot be
// serialised fails that one frame ("marshal result: ...") and nothing else.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::rpcwire {

class Value {
 public:
  // No value: serialises as null (a request or notification then carries "params": null; error
  // data is left out).
  Value() = default;
  // A JSON value, written with the standard escaping ("<", ">" and "&" as \u003c, \u003e, \u0026).
  Value(base::Json v);  // NOLINT(google-explicit-constructor): handlers return values directly
  // JSON text that is already serialised (valid JSON; written compactly as it stands).
  static Value Raw(std::string json_text);
  // Serialised by marshal when the frame is built; its error fails that frame.
  static Value Lazy(std::function<base::Result<std::string>()> marshal);

  // Whether a value was given at all.
  bool Given() const { return kind_ != Kind::None; }
  // The JSON text of the value ("null" when none was given).
  base::Result<std::string> Marshal() const;
  // The text a frame carries: Marshal's, checked and written compactly as it stands ("<", ">"
  // and "&" kept as they are) when it came as text (Raw, Lazy); a Json value's text is compact
  // already. Text that is not JSON fails here, so it fails only its own frame.
  base::Result<std::string> MarshalCompact() const;

 private:
  enum class Kind { None, Json, Raw, Lazy };
  Kind kind_ = Kind::None;
  std::shared_ptr<const base::Json> json_;
  std::string raw_;
  std::function<base::Result<std::string>()> lazy_;
};

}  // namespace kestovan::rpcwire
