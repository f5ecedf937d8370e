// The encoder of the validation engine: a record's JSON text from its field table, written with
// the system's JSON writer pieces (strings with HTML characters escaped, doubles in the writer's
// shortest form, integers exactly, raw values compacted with their literal numbers kept).
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "remote/protocol/engine_plan.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {

namespace {
namespace encode_detail {

// The result is a pointer range with no terminating zero, so it is appended by its end pointer. 24
// bytes always suffice: the longest 64-bit texts, such as -9223372036854775808, take 20
// characters, so the conversion result needs no error check.
template <class Int>
void appendInt(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

base::Error value(std::string& out, const Type& t, const void* v);

// The offsets in the plan count from the outermost record, so the same base pointer serves for
// members of embedded envelopes too, and their keys land in this one object. On an error the text
// written so far stays in the buffer; the public functions then return the error instead of it.
base::Error fields(std::string& out, const engine::Plan& plan, const void* v) {
  out += '{';
  bool first = true;
  for (const engine::FlatField& f : plan.flat) {
    const void* fv = static_cast<const char*>(v) + f.offset;
    const Type& t = *f.field->type;
    // The skip comes before the comma is written, so a left-out field leaves no trace: with a
    // empty and optional and b = 1 the text is {"b":1}, because first is still true when b is
    // reached.
    if (f.field->optional && engine::IsEmptyValue(t, fv)) continue;
    if (!first) out += ',';
    first = false;
    out += f.prefix;
    if (base::Error err = value(out, t, fv)) return err;
  }
  out += '}';
  return {};
}

// A record's own marshal function replaces the field walk completely, and its text is appended as
// it stands. Nested records come through here as well, so their marshal functions are honoured at
// each depth.
base::Error record(std::string& out, const engine::Plan& plan, const void* v) {
  if (plan.record->marshal != nullptr) {
    base::Result<std::string> own = plan.record->marshal(v);
    if (!own) return own.error();
    out += *own;
    return {};
  }
  return fields(out, plan, v);
}

base::Error value(std::string& out, const Type& t, const void* v) {
  switch (t.kind) {
    case Kind::Text:
      base::AppendJsonString(out, *t.ctext(v), true);
      return {};
    case Kind::Bool:
      out += *static_cast<const bool*>(v) ? "true" : "false";
      return {};
    case Kind::Int:
      appendInt(out, *static_cast<const int64_t*>(v));
      return {};
    case Kind::Uint:
      appendInt(out, *static_cast<const uint64_t*>(v));
      return {};
    case Kind::Float: {
      const double d = *static_cast<const double*>(v);
      if (!std::isfinite(d)) {
        // No JSON number holds it; writing null would change the value on the way.
        return base::NewError(std::isnan(d) ? "json: unsupported value: NaN"
                              : d > 0       ? "json: unsupported value: +Inf"
                                            : "json: unsupported value: -Inf");
      }
      out += base::FormatJsonNumber(d);
      return {};
    }
    case Kind::Raw: {
      const std::string& raw = static_cast<const RawJSON*>(v)->text;
      if (raw.empty()) {
        out += "null";
        return {};
      }
      base::Result<std::string> compact = base::CompactJsonText(raw, true);
      if (!compact) return compact.error();
      out += *compact;
      return {};
    }
    case Kind::Optional:
      // An absent reference gets here when its field is not optional or when it is a list element;
      // the key or position must then still hold a value, hence null.
      if (!t.has(v)) {
        out += "null";
        return {};
      }
      return value(out, *t.elem, t.get(v));
    case Kind::List: {
      out += '[';
      // An empty list that was not skipped as an optional field becomes [], not null.
      const size_t n = t.size(v);
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        if (base::Error err = value(out, *t.elem, t.at(v, i))) return err;
      }
      out += ']';
      return {};
    }
    case Kind::Record:
      return record(out, engine::PlanOf(t), v);
  }
  return {};
}

}  // namespace encode_detail
}  // namespace

base::Result<std::string> Encode(const Record& rec, const void* v) {
  std::string out;
  if (base::Error err = encode_detail::record(out, engine::PlanOf(rec), v)) return base::Fail(err);
  return out;
}

// Starts below the marshal check, so a record's marshal function can call this for its plain
// fields; calling Encode there would enter the same marshal function again without end.
base::Result<std::string> encodeFields(const Record& rec, const void* v) {
  std::string out;
  if (base::Error err = encode_detail::fields(out, engine::PlanOf(rec), v)) return base::Fail(err);
  return out;
}

}  // namespace kestovan::remote::protocol
