// The bridge between the front end and the App: the table of bound operations and the dispatch of
// one call. A call is the JSON text {"op": name, "args": [...]} ("args" may be left out: none);
// its reply is the JSON text of the result (written by our JSON writer; "null" for an operation
// without a result) or an error, whose text the page receives as the failed promise's message.
// A bad call changes nothing and fails with one of:
//   "bridge: malformed call"                       not JSON, not an object, no string "op",
//                                                  "args" not an array
//   "bridge: unknown operation %q"
//   "bridge: %s: want %d arguments, got %d"
//   "bridge: %s: argument %d: want %s"             (arguments counted from 1; kinds as ArgKindName)
//   "bridge: origin not allowed: %s"               the calling page is not of the allowed origin
// The origin is checked first: a call from another origin gets only this last error, even when it
// is malformed too; then the call's form, the operation, the arity and each argument's kind.
// Calls run on the bridge's worker pool, never on the shell's main thread; DispatchAsync hands
// the reply to the callback on a worker thread (the shell then posts it to its own loop).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::desktop {

// The JSON kind an argument must have. Integer: a number without a fraction within int64;
// Int32: the same within int (a larger value is refused, never cut short). Number: any number.
enum class ArgKind { String, Integer, Int32, Number, Boolean, Object, Array, StringList, Any };
// "string", "integer", "integer", "number", "boolean", "object", "array", "array of strings",
// "any value".
std::string_view ArgKindName(ArgKind kind);

// Conversions of one argument from JSON (the kind is checked before From runs).
template <class T>
struct BridgeArg;
template <>
struct BridgeArg<std::string> {
  static constexpr ArgKind kind = ArgKind::String;
  static std::string From(const base::Json& j) { return j.get<std::string>(); }
};
// A view of the string inside the call's arguments, which outlive the call: a large payload is
// read in place instead of being copied.
template <>
struct BridgeArg<std::string_view> {
  static constexpr ArgKind kind = ArgKind::String;
  static std::string_view From(const base::Json& j) { return j.get_ref<const std::string&>(); }
};
template <>
struct BridgeArg<bool> {
  static constexpr ArgKind kind = ArgKind::Boolean;
  static bool From(const base::Json& j) { return j.get<bool>(); }
};
template <>
struct BridgeArg<int64_t> {
  static constexpr ArgKind kind = ArgKind::Integer;
  static int64_t From(const base::Json& j) { return j.get<int64_t>(); }
};
template <>
struct BridgeArg<int> {
  static constexpr ArgKind kind = ArgKind::Int32;
  static int From(const base::Json& j) { return static_cast<int>(j.get<int64_t>()); }
};
template <>
struct BridgeArg<double> {
  static constexpr ArgKind kind = ArgKind::Number;
  static double From(const base::Json& j) { return j.get<double>(); }
};
template <>
struct BridgeArg<base::Json> {
  static constexpr ArgKind kind = ArgKind::Any;
  static base::Json From(const base::Json& j) { return j; }
};
template <>
struct BridgeArg<std::vector<std::string>> {
  static constexpr ArgKind kind = ArgKind::StringList;
  static std::vector<std::string> From(const base::Json& j) {
    return j.get<std::vector<std::string>>();
  }
};

// The JSON of a result: base::Json as it is, strings, string lists, booleans and numbers directly,
// anything else through a ToJson(const T&) found by argument-dependent lookup.
template <class T>
base::Json BridgeResultJson(const T& v) {
  if constexpr (std::is_same_v<T, base::Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T> ||
                       std::is_same_v<T, std::vector<std::string>>) {
    return base::Json(v);
  } else {
    return ToJson(v);
  }
}

class Bridge {
 public:
  // Runs one call whose arguments were checked against the declared kinds; returns the reply's
  // JSON text.
  using Handler = std::function<base::Result<std::string>(const base::Json& args)>;
  struct Operation {
    std::string name;
    std::vector<ArgKind> args;
    Handler run;
  };

  // workers: the size of the worker pool.
  explicit Bridge(int workers = 4);
  // Close(); a Bridge may be destroyed by one of its own calls (its worker then ends by itself).
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Declares an operation; a second one of the same name replaces the first. Operations are
  // declared before the shell runs.
  void Add(Operation op);
  // Declares an operation from a callable: its parameters (std::string, std::string_view, bool,
  // int, int64_t, double, base::Json, std::vector<std::string>, taken by value or const
  // reference) give the argument kinds; it returns nothing, base::Error, a value or base::Result<value>.
  template <class F>
  void Bind(std::string name, F f);

  // The declared names, sorted.
  std::vector<std::string> Names() const;

  // The origin calls must come from ("kestovan://app"; the test host's own http origin). Calls
  // from any other origin are refused.
  void SetAllowedOrigin(std::string origin);

  // Checks and runs one call here and now.
  base::Result<std::string> Dispatch(std::string_view origin, std::string_view message);
  // Runs Dispatch on the worker pool; done receives the reply on a worker thread. After Close the
  // call is refused at once with "bridge: closed".
  void DispatchAsync(std::string origin, std::string message,
                     std::function<void(base::Result<std::string>)> done);

  // Finishes the queued calls and joins the workers; any number of times. Called from one of the
  // bridge's own calls, it only shuts the pool (new calls are refused, the queued ones still run)
  // and returns without waiting.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace bridge_detail {

template <class T>
struct CallableTraits : CallableTraits<decltype(&T::operator())> {};
template <class R, class... A>
struct CallableTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) const> : CallableTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...)> : CallableTraits<R (*)(A...)> {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};

template <class R>
base::Result<std::string> ReplyOf(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, base::Error>) {
    if (r) return tl::unexpected(r);
    return std::string("null");
  } else if constexpr (IsResult<T>::value) {
    if (!r) return tl::unexpected(r.error());
    return base::CompactJson(BridgeResultJson(*r));
  } else {
    return base::CompactJson(BridgeResultJson(r));
  }
}

template <class F, class Tuple, size_t... I>
base::Result<std::string> Invoke(F& f, const base::Json& args, std::index_sequence<I...>) {
  using R = decltype(f(BridgeArg<std::tuple_element_t<I, Tuple>>::From(args[I])...));
  if constexpr (std::is_void_v<R>) {
    f(BridgeArg<std::tuple_element_t<I, Tuple>>::From(args[I])...);
    return std::string("null");
  } else {
    return ReplyOf(f(BridgeArg<std::tuple_element_t<I, Tuple>>::From(args[I])...));
  }
}

}  // namespace bridge_detail

template <class F>
void Bridge::Bind(std::string name, F f) {
  using Args = typename bridge_detail::CallableTraits<F>::Args;
  constexpr size_t n = std::tuple_size_v<Args>;
  Operation op;
  op.name = std::move(name);
  [&]<size_t... I>(std::index_sequence<I...>) {
    op.args = {BridgeArg<std::tuple_element_t<I, Args>>::kind...};
  }
  (std::make_index_sequence<n>{});
  op.run = [f = std::move(f)](const base::Json& args) mutable {
    return bridge_detail::Invoke<F, Args>(f, args, std::make_index_sequence<n>{});
  };
  Add(std::move(op));
}

}  // namespace kestovan::desktop
