// Error values: cheap, immutable, wrappable. A default-constructed Error means "no error".
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestovan::base {

class Error;

// Base class of every error object. Typed errors derive from it and may carry fields.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string Message() const = 0;
  // The wrapped causes, innermost last. Most errors wrap at most one.
  virtual std::vector<Error> Causes() const;
  // Lets an error claim equality with a sentinel other than by identity.
  virtual bool Matches(const Error& target) const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorObject> obj) : obj_(std::move(obj)) {}

  explicit operator bool() const { return obj_ != nullptr; }
  // The error's text; empty for "no error".
  std::string Message() const { return obj_ ? obj_->Message() : std::string(); }
  const ErrorObject* get() const { return obj_.get(); }
  std::vector<Error> Causes() const { return obj_ ? obj_->Causes() : std::vector<Error>{}; }

  // Identity comparison (the same error object).
  friend bool operator==(const Error& a, const Error& b) { return a.obj_ == b.obj_; }

 private:
  std::shared_ptr<const ErrorObject> obj_;
};

template <typename T>
using Result = tl::expected<T, Error>;

// Turns an Error into the failure value of a Result: `return Fail(err);`.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

// A plain error with a fixed message (errors.New).
Error NewError(std::string message);

// Builds a typed error: MakeError<NotFoundError>(path).
template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorObject, T>);
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// An error with a message and explicit causes.
Error WrapError(std::string message, std::vector<Error> causes);

namespace detail {
inline void CollectCauses(std::vector<Error>&) {}
template <typename A, typename... Rest>
void CollectCauses(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
  CollectCauses(out, rest...);
}
}  // namespace detail

// Formats a message with fmt and records every Error argument as a wrapped cause:
// Errorf("lock config edits: {}", err).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  detail::CollectCauses(causes, args...);
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  return WrapError(std::move(message), std::move(causes));
}

// True when err or any error it wraps is target (by identity, or by the error's Matches).
bool Is(const Error& err, const Error& target);

// The first error of type T in the chain of err (depth first), or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* typed = dynamic_cast<const T*>(err.get())) return typed;
  for (const Error& cause : err.Causes()) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

// Joins several errors; absent ones are skipped. No error when all are absent.
// The message is the messages joined by "\n".
Error Join(std::vector<Error> errs);
template <typename... E>
requires(std::is_same_v<std::decay_t<E>, Error>&&...) Error Join(const E&... errs) {
  return Join(std::vector<Error>{errs...});
}

// The first of errs that is an error (every one is evaluated: a list of reads that each may
// fail), else no error.
Error FirstError(std::initializer_list<Error> errs);

// The cause directly wrapped by err when it wraps exactly one (errors.Unwrap), else no error.
Error Unwrap(const Error& err);

// A failed system call: what was attempted and the errno value it left, kept for inspection.
// Message: "<what>: <the C library's text, lower-cased>", e.g. "open /a/b: no such file or
// directory".
class ErrnoErrorObject final : public ErrorObject {
 public:
  ErrnoErrorObject(std::string what, int code) : what_(std::move(what)), code_(code) {}
  std::string Message() const override;
  const std::string& What() const { return what_; }
  int Code() const { return code_; }

 private:
  std::string what_;
  int code_;
};

// The one way to turn an errno value into an error. Read errno into a variable first when
// building `what` may itself change it (formatting allocates).
Error ErrnoError(std::string_view what, int err = errno);

// The errno of the first ErrnoErrorObject in err's chain, or 0.
int ErrnoOf(const Error& err);

// The C library's text for an errno value, lower-cased ("no such file or directory"), for errors
// that need a type of their own around it.
std::string ErrnoText(int err);

}  // namespace kestovan::base

template <>
struct fmt::formatter<kestovan::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kestovan::base::Error& err, Ctx& ctx) const {
    std::string msg = err ? err.Message() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(msg, ctx);
  }
};
