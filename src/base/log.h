// Structured logging to a file sink chosen by the program (never the chat's terminal).
// log::Info("controller: mid-turn snapshot", {{"err", err}, {"turn", 3}});
// Each record is one JSON line in the file: {"time":...,"level":...,"msg":...,<fields in order>}.
//
// Beside the file a program may install one Writer (SetWriter), which receives every record in
// the form it asks for: the same JSON line, or the key=value text form
//   time=2026-01-02T15:04:05.000Z level=INFO msg="controller: mid-turn snapshot" err="disk full"
// (values in double quotes with Go-style escapes when they are empty or hold blanks, '=', '"',
// control characters or invalid UTF-8). The redactor applies to both forms.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kestovan::base::log {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

class Value {
 public:
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const ::kestovan::base::Error& e) : v_(e ? e.Message() : std::string()) {}

  const std::variant<std::string, int64_t, double, bool>& get() const { return v_; }

 private:
  std::variant<std::string, int64_t, double, bool> v_;
};

using Field = std::pair<std::string_view, Value>;
using Fields = std::initializer_list<Field>;

// Sends records to the file at path (appended, created 0600). Empty path: records are dropped.
// Returns the error of opening the file.
::kestovan::base::Error SetFile(const std::string& path);
// Records below this level are dropped (default kInfo).
void SetLevel(Level level);
// Optional redaction applied to every message and string field before it is written.
void SetRedactor(std::string (*redact)(std::string_view));

// How a Writer wants its records.
enum class Format { kJSON, kText };

// Receives whole records, one line each with its line feed, one at a time (the logger serialises
// them). Write must not log itself.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view record) = 0;
  virtual Format RecordFormat() const { return Format::kText; }
};

// Installs w (null: none) beside the file sink and returns the writer it replaces, so that the
// caller can put that one back. Once SetWriter returns, the replaced writer gets no more records.
std::shared_ptr<Writer> SetWriter(std::shared_ptr<Writer> w);
// The installed writer (null when none).
std::shared_ptr<Writer> CurrentWriter();
// Installs replacement only while expected is the installed writer; whether it did.
bool ReplaceWriterIf(const std::shared_ptr<Writer>& expected, std::shared_ptr<Writer> replacement);

void Write(Level level, std::string_view msg, Fields fields = {});
// The same with fields gathered at run time (a logger that carries fixed fields of its own).
void WriteFields(Level level, std::string_view msg, std::span<const Field> fields);
inline void Debug(std::string_view msg, Fields fields = {}) { Write(Level::kDebug, msg, fields); }
inline void Info(std::string_view msg, Fields fields = {}) { Write(Level::kInfo, msg, fields); }
inline void Warn(std::string_view msg, Fields fields = {}) { Write(Level::kWarn, msg, fields); }
inline void Error(std::string_view msg, Fields fields = {}) { Write(Level::kError, msg, fields); }

// The first 12 hex digits of the SHA-256 of id: how chat and user identifiers are logged.
std::string HashID(std::string_view id);

}  // namespace kestovan::base::log
