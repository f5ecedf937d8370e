/*
 * Parses command-line flags in the style of Go's flag package, with string, integer, boolean and
 * caller-defined values. Flags are defined first, and each definition returns a pointer to its
 * value or binds an object of the caller; Parse then fills these in and keeps the remaining
 * arguments. Errors are both written to the chosen output, with the usage text, and returned.
 * Parsing stops at the first argument that is not a flag.
 */
#include "cli/flagset.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/format.h"

namespace kestovan::cli {

// A single object made on first use. Parse returns this error for help, which sets it apart from
// the errors of bad arguments.
const base::Error& flagSet::ErrHelp() {
  static const base::Error err = base::NewError("flag: help requested");
  return err;
}

flagSet::flagSet(std::string name) : name_(std::move(name)) {}

flagSet::Flag* flagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

const flagSet::Flag* flagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// The returned reference stays valid when more flags are added: flags_ holds pointers, so growing
// the vector moves those and not the Flag objects.
flagSet::Flag& flagSet::define(std::string name, Kind kind, std::string usage,
                               std::string default_text) {
  // Defining a name twice is a mistake in the program, not in the user's input, so it aborts
  // instead of returning an error.
  if (find(name) != nullptr) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->kind = kind;
  f->usage = std::move(usage);
  f->default_text = std::move(default_text);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

// The returned pointer refers to storage owned by the flag, so it must not be freed or used after
// the set is gone. It holds the default until Parse stores a value.
std::string* flagSet::String(std::string name, std::string default_value, std::string usage) {
  Flag& f = define(std::move(name), Kind::kString, std::move(usage), default_value);
  f.s = std::make_unique<std::string>(std::move(default_value));
  return f.s.get();
}

int64_t* flagSet::Int(std::string name, int64_t default_value, std::string usage) {
  Flag& f = define(std::move(name), Kind::kInt, std::move(usage), std::to_string(default_value));
  f.i = std::make_unique<int64_t>(default_value);
  return f.i.get();
}

bool* flagSet::Bool(std::string name, bool default_value, std::string usage) {
  Flag& f =
      define(std::move(name), Kind::kBool, std::move(usage), default_value ? "true" : "false");
  f.b = std::make_unique<bool>(default_value);
  return f.b.get();
}

// The object is borrowed, not copied, and must outlive its use by Parse. Its text at this moment
// becomes the default shown in the usage.
void flagSet::Var(flagValue& value, std::string name, std::string usage) {
  Flag& f = define(std::move(name), Kind::kVar, std::move(usage), value.String());
  f.v = &value;
}

// Tells a flag that was set to its default value from one left out. An unknown name gives false.
bool flagSet::Given(std::string_view name) const {
  const Flag* f = find(name);
  return f != nullptr && f->given;
}

namespace {

// Only these exact spellings count, so "yes" or "tRUE" is refused.
std::optional<bool> parseBool(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) return false;
  return std::nullopt;
}

std::optional<int64_t> parseInt(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::string_view digits = v;
  // std::from_chars does not accept a leading plus sign, so it is removed here: "+42" gives 42.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The number must use up the whole text. "12x" stops at the "x" and is refused, and a value
  // beyond the int64_t range sets ec.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return out;
}

}  // namespace

// The two kinds of output exclude each other: setting one clears the other, so the last call wins.
void flagSet::SetOutput(std::FILE* out) {
  out_ = out;
  stream_ = nullptr;
}

void flagSet::SetOutput(std::ostream& out) {
  stream_ = &out;
  out_ = nullptr;
}

void flagSet::write(std::string_view text) const {
  if (stream_ != nullptr) {
    *stream_ << text;
    stream_->flush();
    return;
  }
  // With no output set, or a null FILE, the text goes to standard error.
  std::FILE* out = out_ != nullptr ? out_ : stderr;
  std::fwrite(text.data(), 1, text.size(), out);
}

// The message is already printed when this returns, so a caller that prints the error again would
// show it twice.
base::Error flagSet::fail(std::string message) {
  write(message + "\n");
  PrintUsage();
  return base::NewError(std::move(message));
}

// For the built-in kinds the value is parsed before it is stored, so a refused one leaves the old
// value in place. The flag is marked as given only after success.
base::Error flagSet::set(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kString:
      *f.s = std::string(value);
      break;
    case Kind::kInt: {
      auto v = parseInt(value);
      if (!v) {
        return fail("invalid value " + base::Quote(value) + " for flag -" + f.name +
                    ": parse error");
      }
      *f.i = *v;
      break;
    }
    case Kind::kBool: {
      auto v = parseBool(value);
      if (!v) {
        return fail("invalid boolean value " + base::Quote(value) + " for -" + f.name +
                    ": parse error");
      }
      *f.b = *v;
      break;
    }
    case Kind::kVar:
      if (base::Error err = f.v->Set(value)) {
        return fail("invalid value " + base::Quote(value) + " for flag -" + f.name + ": " +
                    err.Message());
      }
      break;
  }
  f.given = true;
  return {};
}

// On an error, flags set earlier in the same call keep their new values and the list of remaining
// arguments stays empty.
base::Error flagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument, a lone "-" or a word without a dash ends the flags and remains as the
    // first positional argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    // Refuses forms such as "---x" and "-=x", which have no usable name.
    if (body.empty() || body.front() == '-' || body.front() == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Splits at the first "=", so "-o=a=b" gives the value "a=b". "-o=" gives an empty value,
    // which differs from no value at all.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // Checked after the lookup, so a set may define its own "help" or "h" flag.
      if (name == "help" || name == "h") {
        PrintUsage();
        return ErrHelp();
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    // A boolean flag does not take the next argument as its value: in "-json false", the flag
    // becomes true and "false" ends the flags. Turning it off needs "-json=false".
    if (f->kind == Kind::kBool) {
      if (auto err = set(*f, value ? *value : "true")) return err;
      continue;
    }
    if (!value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is used even when it starts with a dash, so "--timeout -5s" passes "-5s"
      // as the value.
      value = args[i];
      ++i;
    }
    if (auto err = set(*f, *value)) return err;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string flagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  // Sorts a list of pointers, so the help is alphabetical while the flags keep the order of their
  // definition.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::kString) out += " string";
    if (f->kind == Kind::kInt) out += " int";
    if (f->kind == Kind::kVar) out += " value";
    out += "\n    \t" + f->usage;
    // A default that equals the kind's zero value is left out: an integer flag shows "(default 5)"
    // but nothing for 0.
    const bool zero =
        ((f->kind == Kind::kString || f->kind == Kind::kVar) && f->default_text.empty()) ||
        (f->kind == Kind::kInt && f->default_text == "0") ||
        (f->kind == Kind::kBool && f->default_text == "false");
    if (!zero) {
      out += " (default " +
             (f->kind == Kind::kString ? base::Quote(f->default_text) : f->default_text) + ")";
    }
    out += "\n";
  }
  return out;
}

void flagSet::PrintUsage() const { write(Usage()); }

}  // namespace kestovan::cli
