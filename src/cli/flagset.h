// The plain flag parser of the subcommands that do not take GNU-style options ("serve",
// "config ...", and the remote workbench commands).
//
// A flag is an argument that starts with one or two dashes: "-name", "--name", "-name=value",
// "--name=value". A text or integer flag takes its value after "=" or as the next argument; a
// boolean flag is switched on by its bare name and takes a value only after "=" (1, 0, t, f,
// true, false, in any of the usual spellings). Parsing stops at the first argument that is not a
// flag ("-" alone counts as an argument) and after "--", which is dropped; what follows is
// Args(). "-h", "-help", "--h" and "--help" ask for help unless a flag of that name is defined.
//
// A parse error or a help request prints its message (none for help) and the usage to the
// output (standard error unless set) and returns the error; help returns ErrHelp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::cli {

// The value of a flag of the caller's own type (a repeatable option, say): Set receives each value
// given on the command line in order, String gives its text form (the usage shows a non-empty one
// as the default).
class flagValue {
 public:
  virtual ~flagValue() = default;
  virtual std::string String() const = 0;
  // An error rejects the value: the parse fails with "invalid value <q> for flag -<name>: <err>".
  virtual base::Error Set(std::string_view value) = 0;
};

class flagSet {
 public:
  // The error Parse returns for a help request (compare with base::Is or ==).
  static const base::Error& ErrHelp();

  explicit flagSet(std::string name);
  flagSet(const flagSet&) = delete;
  flagSet& operator=(const flagSet&) = delete;

  // Defines a flag and returns where its value lives (valid while the set lives). Defining a
  // name twice is a programming error and aborts.
  std::string* String(std::string name, std::string default_value, std::string usage);
  int64_t* Int(std::string name, int64_t default_value, std::string usage);
  bool* Bool(std::string name, bool default_value, std::string usage);
  // A flag that takes a value and hands it to value, which must outlive the set.
  void Var(flagValue& value, std::string name, std::string usage);

  // Parses the arguments (without the command words). No error on success.
  base::Error Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool Given(std::string_view name) const;

  void SetOutput(std::FILE* out);
  void SetOutput(std::ostream& out);
  // "Usage of <name>:" and one entry per flag, sorted by name.
  void PrintUsage() const;
  std::string Usage() const;
  const std::string& Name() const { return name_; }

 private:
  enum class Kind { kString, kInt, kBool, kVar };
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    std::string default_text;
    std::unique_ptr<std::string> s;
    std::unique_ptr<int64_t> i;
    std::unique_ptr<bool> b;
    flagValue* v = nullptr;
    bool given = false;
  };
  Flag* find(std::string_view name);
  const Flag* find(std::string_view name) const;
  Flag& define(std::string name, Kind kind, std::string usage, std::string default_text);
  base::Error fail(std::string message);
  base::Error set(Flag& f, std::string_view value);

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
  void write(std::string_view text) const;
  std::FILE* out_ = nullptr;
  std::ostream* stream_ = nullptr;
};

}  // namespace kestovan::cli
