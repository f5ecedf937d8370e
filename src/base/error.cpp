/*
 * Implements the error objects behind the Error handle and the walks over them. Causes form a
 * tree: a wrapped error keeps a fixed message beside its causes, while a joined error builds its
 * message from its members. Is searches that tree depth first, and Unwrap takes a single step down
 * it. Objects are const once made, so handles can share them.
 */
#include "base/error.h"

#include <cstring>

namespace kestovan::base {

std::vector<Error> ErrorObject::Causes() const { return {}; }
bool ErrorObject::Matches(const Error&) const { return false; }

namespace {

class WrappedError final : public ErrorObject {
 public:
  WrappedError(std::string message, std::vector<Error> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string message_;
  std::vector<Error> causes_;
};

// Join passes in at least one error and no absent ones. Being a type of its own lets Unwrap tell
// it from an ordinary wrapper.
class JoinedError final : public ErrorObject {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

// Each call makes a new object, so two errors with the same text are not equal; a sentinel must be
// created once and shared.
Error NewError(std::string message) { return WrapError(std::move(message), {}); }

Error WrapError(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<const WrappedError>(std::move(message), std::move(causes)));
}

bool Is(const Error& err, const Error& target) {
  // Two absent errors match each other; an absent one never matches a present one.
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  if (err.get()->Matches(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  return Error(std::make_shared<const JoinedError>(std::move(kept)));
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r: returns the text, in buf or a static string.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  // Lower-cases the copy, because the text strerror_r returned may be the library's own static
  // string.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string ErrnoErrorObject::Message() const { return what_ + ": " + ErrnoText(code_); }

Error ErrnoError(std::string_view what, int err) {
  return Error(std::make_shared<const ErrnoErrorObject>(std::string(what), err));
}

int ErrnoOf(const Error& err) {
  const auto* e = As<ErrnoErrorObject>(err);
  return e ? e->Code() : 0;
}

Error FirstError(std::initializer_list<Error> errs) {
  for (const Error& e : errs) {
    if (e) return e;
  }
  return Error();
}

Error Unwrap(const Error& err) {
  // A joined error unwraps to nothing, even when it holds just one error.
  if (!err || dynamic_cast<const JoinedError*>(err.get())) return Error();
  auto causes = err.Causes();
  return causes.size() == 1 ? causes[0] : Error();
}

}  // namespace kestovan::base
