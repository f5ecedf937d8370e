/*
 * Checks the validation engine and the JSON encoder from outside, using small record types
 * declared here whose field tables combine the options, rules and nesting the engine handles.
 * Decoding cases go through one table of JSON inputs and expected first failures, so they pin the
 * order of the checks as well as their texts. Further tests call the single rules directly,
 * compare encoded records with exact strings, and decode, encode and decode again to show that
 * nothing is lost. The records keep their tables in function-local statics, built on first use and
 * shared by the tests after that. Field order inside those tables matters: it decides which
 * failure is reported first and where each key appears in the output.
 */
#include "remote/protocol/validate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"

namespace kestovan::remote::protocol {
namespace {

// A list element with its own check.
struct Leaf {
  std::string Name;
  // Optional, so 0 reads as absent and skips the bounds: a leaf without a count passes although 0
  // is below min=1. Count 5000 is present and fails max=1000.
  int64_t Count = 0;
  // Runs after the leaf's own field rules, so a leaf named "bad" with count 5000 reports the count
  // and not this text. The text carries no path; when the leaf is nested the engine puts one in
  // front, as in "params.items[2]: leaf name must not be bad".
  base::Error Validate() const {
    if (Name == "bad") return validationError("leaf name must not be bad");
    return {};
  }
  static const Record& Schema() {
    // Each entry gives the member, its name, the JSON key with its options, then the rules and, in
    // other records, the null flags. A key without omitempty or omitzero is required.
    static const Record r = Record::Of<Leaf>(
        "Leaf", {
                    Field(&Leaf::Name, "Name", "name"),
                    Field(&Leaf::Count, "Count", "count,omitempty", "min=1,max=1000"),
                });
    return r;
  }
  // The defaulted comparison of the records that hold leaves, alone, in lists or in optionals,
  // needs this one.
  bool operator==(const Leaf&) const = default;
};

// Presence markers, identifiers, enumerations, lists and a raw member; a check of its own.
struct Basic {
  // The type is written with its namespace because the member has the same name: inside the class,
  // the plain name would change its meaning once the member is declared.
  protocol::SessionID SessionID;
  // The key is required but the list may be empty: [] passes, null is refused, and a missing key
  // is reported as required.
  std::vector<std::string> Tags;
  // Required and externalizable: the key must be there, yet null passes the key check and decodes
  // without a failure.
  std::string Body;
  Cursor Next;
  GoalStatus Status;
  // Absent skips the nonempty rule. Once present, the text must hold something other than white
  // space, so "" and " \t" both fail.
  std::optional<std::string> Model;
  std::vector<Leaf> Items;
  std::optional<Leaf> Extra;
  // Holds the value's JSON text, not a decoded form. An empty text means the member is absent.
  RawJSON Raw;
  // Nullable as well as optional: an explicit null is accepted and leaves the list empty, whereas
  // null for nextCursor, which lacks the flag, is a failure.
  std::vector<std::string> Notes;
  // As the top-level check this runs last and its text stands without a path. A record with both
  // the forbidden body and a bad status therefore reports the status.
  base::Error Validate() const {
    if (Body == "forbidden") return validationError("basic: body must not be forbidden");
    return {};
  }
  static const Record& Schema() {
    using R = Basic;
    static const Record r =
        Record::Of<R>("Basic", {
                                   Field(&R::SessionID, "SessionID", "sessionId"),
                                   Field(&R::Tags, "Tags", "tags"),
                                   Field(&R::Body, "Body", "body", "", kExternalizable),
                                   Field(&R::Next, "Next", "nextCursor,omitempty"),
                                   Field(&R::Status, "Status", "status,omitempty"),
                                   Field(&R::Model, "Model", "model,omitempty", "nonempty"),
                                   Field(&R::Items, "Items", "items,omitempty"),
                                   Field(&R::Extra, "Extra", "extra,omitempty"),
                                   Field(&R::Raw, "Raw", "raw,omitempty"),
                                   Field(&R::Notes, "Notes", "notes,omitempty", "", kNullable),
                               });
    return r;
  }
  bool operator==(const Basic&) const = default;
};

// Nothing required.
struct Loose {
  std::string Text;
  // Without omitempty the key must be present, and the empty text is then checked like any other
  // value and fails as an enum value. In Basic the same type is optional, and there "" passes.
  GoalStatus Status;
  static const Record& Schema() {
    static const Record r =
        Record::Of<Loose>("Loose", {
                                       Field(&Loose::Text, "Text", "text,omitempty"),
                                       Field(&Loose::Status, "Status", "status"),
                                   });
    return r;
  }
  bool operator==(const Loose&) const = default;
};
// Status is required in Loose: a record without any required key is Empty.
struct Empty {
  // The only key is optional, so blank input, null and {} all decode successfully. That lets the
  // cases on trailing data and object form fail for their own reason and not for a missing key.
  std::string Text;
  static const Record& Schema() {
    static const Record r =
        Record::Of<Empty>("Empty", {Field(&Empty::Text, "Text", "text,omitempty")});
    return r;
  }
  bool operator==(const Empty&) const = default;
};

// Covers the three numeric kinds, int64, uint64 and double, each with bounds. Only limit is
// required, so its bounds apply even to 0, while a 0 in page or size counts as absent.
struct Numbers {
  int64_t Limit = 0;
  int64_t Page = 0;
  uint64_t Size = 0;
  double Ratio = 0;
  static const Record& Schema() {
    using R = Numbers;
    static const Record r =
        Record::Of<R>("Numbers", {
                                     Field(&R::Limit, "Limit", "limit", "min=1,max=1000"),
                                     Field(&R::Page, "Page", "page,omitempty", "min=1,max=1000"),
                                     Field(&R::Size, "Size", "size,omitempty", "min=2,max=8388608"),
                                     Field(&R::Ratio, "Ratio", "ratio,omitempty", "min=0,max=100"),
                                 });
    return r;
  }
  bool operator==(const Numbers&) const = default;
};

// One optional text per rule, and a boolean that must be true.
struct Rules {
  // The key is required and the value must be true: {"accepted":false} passes the key check and
  // then fails the rule.
  bool Accepted = false;
  std::string State;
  std::string Digest;
  std::string Commit;
  std::string At;
  std::string Pointer;
  // Two rules run in the order written. A path of two spaces is a valid relative path, so the
  // first passes and the nonempty rule gives the failure.
  std::string Path;
  std::string Command;
  static const Record& Schema() {
    using R = Rules;
    static const Record r = Record::Of<R>(
        "Rules", {
                     Field(&R::Accepted, "Accepted", "accepted", "true"),
                     Field(&R::State, "State", "state,omitempty", "const=started"),
                     Field(&R::Digest, "Digest", "sha256,omitempty", "sha256"),
                     Field(&R::Commit, "Commit", "commit,omitempty", "gitHash"),
                     Field(&R::At, "At", "at,omitempty", "rfc3339"),
                     Field(&R::Pointer, "Pointer", "jsonPointer,omitempty", "jsonPointer"),
                     Field(&R::Path, "Path", "path,omitempty", "relativePath,nonempty"),
                     Field(&R::Command, "Command", "command,omitempty", "controlledCommand"),
                 });
    return r;
  }
  bool operator==(const Rules&) const = default;
};

// An envelope embedded in place, and a nested record with a check.
struct Enveloped : HostMutation {
  // Required, and RuntimeTarget's own keys are checked under its path, giving texts such as
  // "params.target.sessionId is required".
  RuntimeTarget Target;
  std::string Note;
  // Paths add one index per level: in [[],[{"name":"a"},{"count":2}]] the element without a name
  // is reported at params.grid[1][1].
  std::vector<std::vector<Leaf>> Grid;
  // The elements may be empty in C++, but a null in the JSON still counts as an object without
  // keys, so [{"name":"a"},null] fails with "params.maybes[1].name is required".
  std::vector<std::optional<Leaf>> Maybes;
  static const Record& Schema() {
    using R = Enveloped;
    // The embedded envelope comes first, so a missing requestId is reported before anything about
    // target.
    static const Record r =
        Record::Of<R>("Enveloped", {
                                       Embed<R, HostMutation>("HostMutation"),
                                       Field(&R::Target, "Target", "target"),
                                       Field(&R::Note, "Note", "note,omitempty"),
                                       Field(&R::Grid, "Grid", "grid,omitempty"),
                                       Field(&R::Maybes, "Maybes", "maybes,omitempty"),
                                   });
    return r;
  }
  bool operator==(const Enveloped&) const = default;
};

// Every field type, for the encoder.
struct Wide : HostMutation {
  std::string Text;
  // Qualified for the same reason as Basic's sessionId: member and type share one name.
  protocol::TopicID TopicID;
  GoalStatus Status;
  bool Flag = false;
  int64_t Int = 0;
  uint64_t Uint = 0;
  double Real = 0;
  // Required and nullable. An empty text is written as null by the encoder, but validateDecoded
  // refuses it, because a required raw member must hold valid JSON.
  RawJSON Raw;
  // Presence decides, not content: an optional holding "" is written as "goal":"", and only an
  // absent one is left out.
  std::optional<std::string> Goal;
  // Has no omitempty, so the key is written in both states: null when absent, 0 when it holds 0.
  std::optional<int64_t> MaybeInt;
  std::vector<std::string> Tags;
  std::vector<Leaf> Leaves;
  // Written even when nothing is set, as {"name":""}, because the key carries no omit option.
  Leaf One;
  std::optional<Leaf> Maybe;
  std::string Quiet;
  // Uses omitzero, which leaves the record out only while none of its fields is set. With Count 3
  // it is written whole, including the empty name: {"name":"","count":3}.
  Leaf QuietLeaf;
  static const Record& Schema() {
    using R = Wide;
    // The envelope stands second here although HostMutation is the base class. Encoding follows
    // this list and not the memory layout, so text comes out before requestId.
    static const Record r =
        Record::Of<R>("Wide", {
                                  Field(&R::Text, "Text", "text"),
                                  Embed<R, HostMutation>("HostMutation"),
                                  Field(&R::TopicID, "TopicID", "topicId,omitempty"),
                                  Field(&R::Status, "Status", "status,omitempty"),
                                  Field(&R::Flag, "Flag", "flag,omitempty"),
                                  Field(&R::Int, "Int", "int,omitempty"),
                                  Field(&R::Uint, "Uint", "uint,omitempty"),
                                  Field(&R::Real, "Real", "real,omitempty"),
                                  Field(&R::Raw, "Raw", "raw", "", kNullable),
                                  Field(&R::Goal, "Goal", "goal,omitempty"),
                                  Field(&R::MaybeInt, "MaybeInt", "maybeInt", "", kNullable),
                                  Field(&R::Tags, "Tags", "tags"),
                                  Field(&R::Leaves, "Leaves", "leaves,omitempty"),
                                  Field(&R::One, "One", "one"),
                                  Field(&R::Maybe, "Maybe", "maybe,omitempty"),
                                  Field(&R::Quiet, "Quiet", "quiet,omitempty"),
                                  Field(&R::QuietLeaf, "QuietLeaf", "quietLeaf,omitzero"),
                              });
    return r;
  }
  bool operator==(const Wide&) const = default;
};

// A record with an encoding of its own, and one that holds it.
struct Custom {
  std::string Name;
  static const Record& Schema() {
    static const Record r = [] {
      // Built as a local that can still be changed, so that marshal can be attached before the
      // record becomes the const static.
      Record x = Record::Of<Custom>("Custom", {Field(&Custom::Name, "Name", "name")});
      // Receives the object as an untyped pointer, so it relies on being called only with a
      // Custom. It looks up Custom::Schema() when a value is encoded, by which time the static is
      // complete; calling it during the initialisation would enter that same initialisation again.
      x.marshal = [](const void* v) -> base::Result<std::string> {
        const auto& c = *static_cast<const Custom*>(v);
        // Gives the tests an encoder failure on demand, chosen by the name in the data.
        if (c.Name == "fail") return base::Fail(base::NewError("custom: cannot encode"));
        // encodeFields ignores this marshal and writes the plain fields. Encode would come
        // straight back here and recurse without end.
        auto fields = encodeFields(Custom::Schema(), v);
        if (!fields) return fields;
        // The extra brackets make the custom form visible: a Custom named "a" becomes
        // [{"name":"a"}] and not {"name":"a"}.
        return "[" + *fields + "]";
      };
      return x;
    }();
    return r;
  }
};
// Holds a Custom directly and in a list, the two nested positions in which the record's own
// encoding must be used.
struct Holder {
  Custom Inner;
  std::vector<Custom> List;
  static const Record& Schema() {
    static const Record r =
        Record::Of<Holder>("Holder", {
                                         Field(&Holder::Inner, "Inner", "inner"),
                                         Field(&Holder::List, "List", "list"),
                                     });
    return r;
  }
};

// Reduces a decode to one comparable text: the failure's message, or an empty string on success.
// The decoded value is dropped, so tests that look at values call decodeAndValidate themselves.
template <class T>
std::string firstFailure(std::string_view json) {
  base::Result<T> r = decodeAndValidate<T>(json);
  return r ? std::string() : r.error().Message();
}

struct Case {
  std::string name;
  // Hides the record type behind one signature, so a single table can mix cases for different
  // records.
  std::function<std::string(std::string_view)> decode;
  std::string json;
  std::string want;  // the first failure's text; empty: success
};

// Pointers to the instances of firstFailure, one per record type, which keep the rows of the table
// short.
const auto kBasic = &firstFailure<Basic>;
const auto kEmpty = &firstFailure<Empty>;
const auto kLoose = &firstFailure<Loose>;
const auto kNumbers = &firstFailure<Numbers>;
const auto kRules = &firstFailure<Rules>;
const auto kEnveloped = &firstFailure<Enveloped>;

// Builds a Basic that is valid by itself and puts extra behind it, so a failure comes from extra.
// The caller passes members without a leading comma: "notes":null gives
// {"sessionId":"s","tags":[],"body":"b","notes":null}. An empty extra adds no comma, which keeps
// the object well formed.
std::string basic(std::string_view extra) {
  std::string s = R"({"sessionId":"s","tags":[],"body":"b")";
  if (!extra.empty()) {
    s += ',';
    s += extra;
  }
  return s + "}";
}

// The comma is part of the prefix here, so extra must hold at least one member; an empty one would
// leave {"accepted":true,}, which is not JSON.
std::string rules(std::string_view extra) {
  return std::string(R"({"accepted":true,)") + std::string(extra) + "}";
}

// Works like basic, with the envelope keys and a complete target already filled in, so that the
// required-key check passes and the case reaches what extra contains.
std::string enveloped(std::string_view extra) {
  std::string s =
      R"({"requestId":"r","expectedHostEpoch":"e","target":{"workspaceId":"w","sessionId":"s"})";
  if (!extra.empty()) {
    s += ',';
    s += extra;
  }
  return s + "}";
}

TEST(DecodeAndValidate, FirstFailureTable) {
  // An ordinary literal and not a raw one, because \xff has to become a real byte. The backslash
  // that follows ends the hex escape, which would otherwise take in further hex digits.
  const std::string bad_utf8 = basic("\"notes\":[\"a\xff\"]");
  // Inputs often hold two faults on purpose, to show which check comes first: "{} {}" for Basic
  // reports the missing sessionId and not the trailing value. Numbers sit on the edges:
  // 9223372036854775807 still fits int64 and fails the maximum, while one more fails decoding;
  // 8388609 is one above the maximum of size. Inside raw literals the backslashes belong to the
  // JSON, so "a\\b" there means the path a\b.
  const std::vector<Case> cases = {
      // Empty, blank and null params; the object form.
      {"empty input", kBasic, "", "params.sessionId is required"},
      {"blank input", kBasic, " \n\t ", "params.sessionId is required"},
      {"empty input, nothing required", kEmpty, "", ""},
      {"null, nothing required", kEmpty, "null", ""},
      {"null with required keys", kBasic, "null", "params.sessionId is required"},
      {"array", kBasic, "[]", "params must be a JSON object"},
      {"number", kEmpty, "1", "params must be a JSON object"},
      {"invalid JSON", kEmpty, "{\"text\":}", "params must be a JSON object"},
      {"invalid UTF-8 in a string", kBasic, bad_utf8, "params must be a JSON object"},
      {"success", kBasic, basic(""), ""},
      // Required keys, in declaration order, before any decoding failure.
      {"missing first of several", kBasic, R"({"body":"b"})", "params.sessionId is required"},
      {"missing after present", kBasic, R"({"sessionId":"s","body":"b"})",
       "params.tags is required"},
      {"required before unknown key", kBasic, R"({"zzz":1,"sessionId":"s"})",
       "params.tags is required"},
      {"required list null", kBasic, R"({"sessionId":"s","tags":null,"body":"b"})",
       "params.tags must not be null"},
      {"externalizable null", kBasic, R"({"sessionId":"s","tags":[],"body":null})", ""},
      {"nullable optional list null", kBasic, basic(R"("notes":null)"), ""},
      {"optional key null", kBasic, basic(R"("nextCursor":null)"),
       "params.nextCursor must not be null"},
      {"nested record not an object", kBasic, basic(R"("extra":[1])"),
       "params.extra must be a JSON object"},
      {"list element not an object", kBasic, basic(R"("items":[{"name":"a"},7])"),
       "params.items[1] must be a JSON object"},
      {"list element null counts as no keys", kBasic, basic(R"("items":[null])"),
       "params.items[0].name is required"},
      {"list that is no array is left to decoding", kBasic, basic(R"("items":{})"),
       "params do not match the registered type"},
      {"declaration order, not text order", kBasic, R"({"items":[{}],"sessionId":"s","body":"b"})",
       "params.tags is required"},
      {"a key written with escapes", kBasic, R"({"session\u0049d":"s","tags":[],"b\u006fdy":"b"})",
       ""},
      {"duplicate key: the last wins", kBasic,
       R"({"sessionId":"s","tags":null,"body":"b","tags":["x"]})", ""},
      {"duplicate key: the last null counts", kBasic,
       R"({"sessionId":"s","tags":["x"],"body":"b","tags":null})", "params.tags must not be null"},
      {"envelope keys in place", kEnveloped,
       R"({"expectedHostEpoch":"e","target":{"workspaceId":"w","sessionId":"s"}})",
       "params.requestId is required"},
      {"nested required key", kEnveloped,
       R"({"requestId":"r","expectedHostEpoch":"e","target":{"workspaceId":"w"}})",
       "params.target.sessionId is required"},
      {"list of lists", kEnveloped, enveloped(R"("grid":[[],[{"name":"a"},{"count":2}]])"),
       "params.grid[1][1].name is required"},
      {"null element of a list of references", kEnveloped,
       enveloped(R"("maybes":[{"name":"a"},null])"), "params.maybes[1].name is required"},
      // Strict decoding.
      {"unknown key", kBasic, basic(R"("other":1)"), "params do not match the registered type"},
      {"unknown key in a nested record", kEnveloped,
       enveloped(R"("grid":[[{"name":"a","nmae":"b"}]])"),
       "params do not match the registered type"},
      {"key in another letter case", kBasic, basic(R"("SessionId":"t")"),
       "params do not match the registered type"},
      {"only a key in another letter case", kBasic, R"({"SessionID":"s","tags":[],"body":"b"})",
       "params.sessionId is required"},
      {"text given a number", kBasic, R"({"sessionId":1,"tags":[],"body":"b"})",
       "params do not match the registered type"},
      {"list given text", kBasic, R"({"sessionId":"s","tags":"x","body":"b"})",
       "params do not match the registered type"},
      {"list element of the wrong type", kBasic, R"({"sessionId":"s","tags":[1],"body":"b"})",
       "params do not match the registered type"},
      {"bool given a string", kRules, R"({"accepted":"true"})",
       "params do not match the registered type"},
      {"number given a bool", kNumbers, R"({"limit":true})",
       "params do not match the registered type"},
      {"integer 1.0", kNumbers, R"({"limit":1.0})", "params do not match the registered type"},
      {"integer 1e3", kNumbers, R"({"limit":1e3})", "params do not match the registered type"},
      {"integer -0 is 0", kNumbers, R"({"limit":-0})", "params.limit is below its minimum"},
      {"integer beyond int64", kNumbers, R"({"limit":9223372036854775808})",
       "params do not match the registered type"},
      {"largest int64", kNumbers, R"({"limit":9223372036854775807})",
       "params.limit exceeds its maximum"},
      {"negative into uint64", kNumbers, R"({"limit":5,"size":-1})",
       "params do not match the registered type"},
      {"largest uint64", kNumbers, R"({"limit":5,"size":18446744073709551615})",
       "params.size exceeds its maximum"},
      {"beyond uint64", kNumbers, R"({"limit":5,"size":18446744073709551616})",
       "params do not match the registered type"},
      {"double from any number", kNumbers, R"({"limit":5,"ratio":1e1})", ""},
      // Trailing data, only after the first value passed.
      {"trailing value", kEmpty, "{} {}", "params contain trailing JSON"},
      {"trailing garbage", kEmpty, "{\"text\":\"a\"}x", "params contain trailing JSON"},
      {"trailing after null", kEmpty, "null{}", "params contain trailing JSON"},
      {"trailing white space", kEmpty, "{}\n\r\t ", ""},
      {"required keys before trailing", kBasic, "{} {}", "params.sessionId is required"},
      {"mismatch before trailing", kEmpty, "{\"x\":1} x",
       "params do not match the registered type"},
      // Identifiers and enumerations.
      {"optional identifier empty", kBasic, basic(R"("nextCursor":"")"), ""},
      {"required identifier blank", kBasic, R"({"sessionId":"  ","tags":[],"body":"b"})",
       "params.sessionId must be a non-empty opaque string"},
      {"required identifier of Unicode white space", kBasic,
       R"({"sessionId":"\u00a0\u3000","tags":[],"body":"b"})",
       "params.sessionId must be a non-empty opaque string"},
      {"enum outside its list", kBasic, basic(R"("status":"Blocked")"),
       "params.status has invalid enum value \"Blocked\""},
      {"enum in its list", kBasic, basic(R"("status":"blocked")"), ""},
      {"optional enum empty", kBasic, basic(R"("status":"")"), ""},
      {"required enum empty", kLoose, R"({"status":""})",
       "params.status has invalid enum value \"\""},
      // Lists of records with checks, nested checks, the top-level check.
      {"element check at index 2", kBasic,
       basic(R"("items":[{"name":"a"},{"name":"b"},{"name":"bad"}])"),
       "params.items[2]: leaf name must not be bad"},
      {"element rule before its check", kBasic,
       basic(R"("items":[{"name":"a"},{"name":"bad","count":5000}])"),
       "params.items[1].count exceeds its maximum"},
      {"nested check", kBasic, basic(R"("extra":{"name":"bad"})"),
       "params.extra: leaf name must not be bad"},
      {"nested envelope record check", kEnveloped,
       R"({"requestId":"r","expectedHostEpoch":"e","target":{"workspaceId":"w","sessionId":"  "}})",
       "params.target.sessionId must be a non-empty opaque string"},
      {"top-level check alone", kBasic, R"({"sessionId":"s","tags":[],"body":"forbidden"})",
       "basic: body must not be forbidden"},
      {"field rules before the top-level check", kBasic,
       R"({"sessionId":"s","tags":[],"body":"forbidden","status":"x"})",
       "params.status has invalid enum value \"x\""},
      // An optional reference marked nonempty.
      {"optional nonempty absent", kBasic, basic(""), ""},
      {"optional nonempty null", kBasic, basic(R"("model":null)"), "params.model must not be null"},
      {"optional nonempty empty", kBasic, basic(R"("model":"")"), "params.model must be non-empty"},
      {"optional nonempty blank", kBasic, basic(R"("model":" \t")"),
       "params.model must be non-empty"},
      {"optional nonempty of Unicode white space", kBasic, basic(R"("model":"\u2028\u0085")"),
       "params.model must be non-empty"},
      {"optional nonempty set", kBasic, basic(R"("model":"m")"), ""},
      // Bounds.
      {"min", kNumbers, R"({"limit":0})", "params.limit is below its minimum"},
      {"max", kNumbers, R"({"limit":1001})", "params.limit exceeds its maximum"},
      {"bounds hold", kNumbers, R"({"limit":1000})", ""},
      {"optional bounded absent", kNumbers, R"({"limit":1})", ""},
      {"optional bounded present", kNumbers, R"({"limit":1,"page":1001})",
       "params.page exceeds its maximum"},
      {"uint64 min", kNumbers, R"({"limit":1,"size":1})", "params.size is below its minimum"},
      {"uint64 max", kNumbers, R"({"limit":1,"size":8388609})", "params.size exceeds its maximum"},
      {"double min", kNumbers, R"({"limit":1,"ratio":-0.5})", "params.ratio is below its minimum"},
      {"double max", kNumbers, R"({"limit":1,"ratio":100.5})", "params.ratio exceeds its maximum"},
      // The text rules.
      {"true", kRules, R"({"accepted":false})", "params.accepted must be true"},
      {"true holds", kRules, R"({"accepted":true})", ""},
      {"const", kRules, rules(R"("state":"created")"), "params.state has an invalid fixed value"},
      {"const holds", kRules, rules(R"("state":"started")"), ""},
      {"sha256", kRules, rules(R"("sha256":")" + std::string(63, 'a') + "\""),
       "params.sha256 must be a lowercase SHA-256 hex value"},
      {"sha256 upper case", kRules, rules(R"("sha256":")" + std::string(64, 'A') + "\""),
       "params.sha256 must be a lowercase SHA-256 hex value"},
      {"sha256 holds", kRules, rules(R"("sha256":")" + std::string(64, 'f') + "\""), ""},
      {"gitHash", kRules, rules(R"("commit":")" + std::string(40, 'g') + "\""),
       "params.commit must be a full lowercase Git commit hash"},
      {"gitHash holds", kRules, rules(R"("commit":")" + std::string(40, '0') + "\""), ""},
      {"rfc3339", kRules, rules(R"("at":"2024-02-30T00:00:00Z")"), "params.at must be RFC 3339"},
      {"rfc3339 holds", kRules, rules(R"("at":"2024-02-29T23:59:59.5+01:00")"), ""},
      {"jsonPointer", kRules, rules(R"("jsonPointer":"a")"),
       "params.jsonPointer must be a non-empty RFC 6901 pointer"},
      {"relativePath escape", kRules, rules(R"("path":"a/../../x")"),
       "params.path: must not escape the primary workspace"},
      {"relativePath form", kRules, rules(R"("path":"a\\b")"),
       "params.path: must be a primary-relative POSIX-like path"},
      {"relativePath holds", kRules, rules(R"("path":"a/./b")"), ""},
      {"relativePath then nonempty", kRules, rules(R"("path":"  ")"),
       "params.path must be non-empty"},
      {"controlledCommand", kRules, rules(R"("command":"kestovan remote logs -f")"),
       "params.command is not a controlled CLI command"},
      {"controlledCommand holds", kRules, rules(R"("command":"kestovan remote logs")"), ""},
      // Raw members keep the value's text.
      {"raw null (optional, not nullable)", kBasic, basic(R"("raw":null)"),
       "params.raw must not be null"},
      {"raw value", kBasic, basic(R"("raw":{"a":[1, 2.50]})"), ""},
  };
  // EXPECT and not ASSERT, so one wrong row does not stop the rest; the name and the input are
  // printed because the rows share a single source line.
  for (const Case& c : cases) {
    EXPECT_EQ(c.decode(c.json), c.want) << c.name << ": " << c.json;
  }
}

// Looks at the values a successful decode leaves behind, which the table of failures cannot show.
TEST(DecodeAndValidate, DecodedValues) {
  // Raw text exact, numbers as literals, escapes and surrogate pairs, duplicates decoded afresh,
  // null into an optional and into a list.
  auto b = decodeAndValidate<Basic>(
      R"( {"sessionId":"s\u0041\ud83d\ude00\n","tags":["a","b"],"body":"x","tags":["c"],)"
      R"("raw": [1.50, {"k" : null}] ,"extra":{"name":"n","count":5},"extra":{"name":"m"},)"
      R"("model":"m","items":[{"name":"i"}],"notes":null} )");
  // Stops the test on failure, since the lines below read through the result.
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->SessionID, "sA\xF0\x9F\x98\x80\n");
  // The second "tags" replaces the first. Appending would give a, b, c.
  EXPECT_EQ(b->Tags, std::vector<std::string>{"c"});
  // The text runs from the first to the last character of the value: the blanks inside and the
  // digits of 1.50 stay, the blanks around it do not.
  EXPECT_EQ(b->Raw.text, R"([1.50, {"k" : null}])");
  ASSERT_TRUE(b->Extra.has_value());
  // The first "extra" set count to 5. The second names only m, and Count is 0 again, so a repeated
  // key starts from a new value and does not merge with the earlier one.
  EXPECT_EQ(*b->Extra, (Leaf{"m", 0}));
  EXPECT_EQ(b->Model, std::optional<std::string>("m"));
  EXPECT_TRUE(b->Notes.empty());

  // The first limit, -0, would fail min=1. The rules see only the decoded record, where the later
  // 12 has replaced it.
  auto n = decodeAndValidate<Numbers>(R"({"limit":-0,"page":7,"ratio":1E-400,"limit":12})");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->Limit, 12);
  EXPECT_EQ(n->Page, 7);
  // 1E-400 is smaller than the smallest double, about 4.9e-324, and is read as 0 without a
  // decoding failure.
  EXPECT_EQ(n->Ratio, 0);

  auto w = decodeAndValidate<Wide>(
      R"({"text":"t","requestId":"r","expectedHostEpoch":"e","raw":null,"maybeInt":null,)"
      R"("tags":[],"one":{"name":"o"},"int":-9223372036854775808,"real":0.1})");
  ASSERT_TRUE(w) << w.error().Message();
  // The same JSON null ends differently by type: a raw member keeps the four characters as its
  // text, while the optional integer below becomes absent.
  EXPECT_EQ(w->Raw.text, "null");
  EXPECT_FALSE(w->MaybeInt.has_value());
  // The magnitude 9223372036854775808 does not fit int64 as a positive number, so this fails if
  // the digits are read first and negated afterwards.
  EXPECT_EQ(w->Int, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(w->Real, 0.1);
  // The key was written into the base class part of the record through the embedded field table.
  EXPECT_EQ(w->RequestID, "r");
}

// Starts from records built in C++, which can hold states no decode produces, such as a raw member
// with broken text.
TEST(ValidateDecoded, RawAndTopLevel) {
  Basic b;
  b.SessionID = "s";
  b.Raw.text = "{";
  EXPECT_EQ(validateDecoded(b).Message(), "params.raw must contain valid JSON");
  // A text of blanks is not empty, so the member counts as present and the rule runs, although
  // there is no value in it.
  b.Raw.text = "  ";
  EXPECT_EQ(validateDecoded(b).Message(), "params.raw must contain valid JSON");
  b.Raw.text = "";  // optional and empty: no rule runs
  // An Error tests true when it holds a failure, so false means the record passed.
  EXPECT_FALSE(validateDecoded(b));
  b.Body = "forbidden";
  base::Error err = validateDecoded(b);
  EXPECT_EQ(err.Message(), "basic: body must not be forbidden");
  // The text came from Basic's own Validate, and it keeps its concrete type on the way out, so
  // callers can tell validation failures from other errors.
  EXPECT_NE(base::As<validationFailure>(err), nullptr);

  Wide w;  // a required raw member holds valid JSON even when nullable
  // Only the first failure is returned and the envelope's fields are checked before raw, so they
  // get values here.
  w.RequestID = "r";
  w.ExpectedHostEpoch = "e";
  w.Raw.text = "";
  EXPECT_EQ(validateDecoded(w).Message(), "params.raw must contain valid JSON");
  // A present reference is checked as not optional.
  Basic m;
  m.SessionID = "s";
  // Assigning "" makes the optional present with an empty text, which is a different state from
  // absent; the nonempty rule therefore runs.
  m.Model = "";
  EXPECT_EQ(validateDecoded(m).Message(), "params.model must be non-empty");
  // The value and tag rules on their own, at any path.
  const SessionID blank_id = " ";
  const SessionID no_id;
  EXPECT_EQ(validateValue(*TypeOf<SessionID>(), &blank_id, "x.y", false).Message(),
            "x.y must be a non-empty opaque string");
  // With the last argument true an empty identifier passes. The call above gives false and a blank
  // one, which fails.
  EXPECT_FALSE(validateValue(*TypeOf<SessionID>(), &no_id, "x.y", true));
  // Takes the first entry of the Numbers table by position, so limit must stay first there.
  const FieldDesc& limit = Numbers::Schema().fields[0];
  // The type has to match the field, because the rule reads the number through an untyped pointer.
  const int64_t zero = 0;
  EXPECT_EQ(validateTag(limit, &zero, "p.limit").Message(), "p.limit is below its minimum");
  // Called directly, this check takes the whole text as one value, so the trailing x makes it no
  // JSON object. Through decodeAndValidate the same kind of tail gets its own message. The root of
  // the path comes from the caller, here "result".
  EXPECT_EQ(validateRequiredJSON(R"({"limit":1} x)", Numbers::Schema(), "result").Message(),
            "result must be a JSON object");
  EXPECT_EQ(validateRequiredJSON(R"({"page":1})", Numbers::Schema(), "result").Message(),
            "result.limit is required");
}

// Calls the text rules without a record around them, so accepted and refused forms can stand side
// by side.
TEST(ValidateRules, Functions) {
  struct Text {
    std::string_view value;
    bool ok;
  };
  // A "~" is valid only before 0 or 1, so "/a~2b" and a "~" at the end fail. "/" and "//" pass
  // because empty parts between slashes are allowed.
  for (const Text& c : std::vector<Text>{{"", false},
                                         {"a", false},
                                         {"/a~2b", false},
                                         {"/a~", false},
                                         {"/a~1b", true},
                                         {"/", true},
                                         {"/a~0", true},
                                         {"//", true}}) {
    EXPECT_EQ(validJSONPointer(c.value), c.ok) << c.value;
  }
  // Small t and z are accepted, a blank in place of T is not. The day is checked against the
  // calendar: 2023 is no leap year, so February 29 fails. Offsets go up to 23:59, and a dot needs
  // at least one digit after it.
  for (const Text& c : std::vector<Text>{
           {"0000-01-01T00:00:00Z", true},
           {"9999-12-31T23:59:59Z", true},
           {"2024-01-02T03:04:05.123456789Z", true},
           {"2024-01-02T03:04:05+23:59", true},
           {"2024-01-02T03:04:05-07:00", true},
           {"2024-01-02t03:04:05z", true},
           {"2023-02-29T00:00:00Z", false},
           {"2024-13-01T00:00:00Z", false},
           {"2024-01-02T24:00:00Z", false},
           {"2024-01-02T03:04:05", false},
           {"2024-01-02 03:04:05Z", false},
           {"2024-01-02T03:04:05.Z", false},
           {"2024-01-02T03:04:05+24:00", false},
           {"10000-01-01T00:00:00Z", false},
       }) {
    EXPECT_EQ(validRFC3339(c.value), c.ok) << c.value;
  }
  struct PathCase {
    std::string_view value;
    std::string want;
  };
  const std::string escape = "must not escape the primary workspace";
  const std::string form = "must be a primary-relative POSIX-like path";
  // The steps are counted from the workspace: a/../../x goes 1, 0, -1 and leaves it, while a/../b
  // goes 1, 0, 1 and stays inside. "..a" is an ordinary name and not a step up. Backslashes, a
  // leading slash and a drive prefix fail on their form.
  for (const PathCase& c : std::vector<PathCase>{{"../x", escape},
                                                 {"a/../../x", escape},
                                                 {"..", escape},
                                                 {"./..", escape},
                                                 {"C:x", form},
                                                 {"a\\b", form},
                                                 {"/a", form},
                                                 {"\\a", form},
                                                 {"", ""},
                                                 {"a/./b", ""},
                                                 {"a/../b", ""},
                                                 {".", ""},
                                                 {"a//b/", ""},
                                                 {"a/..", ""},
                                                 {"..a", ""}}) {
    // A passing path yields an Error without a failure, whose message is empty, so "" in the table
    // means accepted.
    EXPECT_EQ(validateRelativePath(c.value).Message(), c.want) << c.value;
  }
  // The whole line has to match exactly: an added option, a doubled blank, a blank at the end or a
  // mere prefix is refused.
  for (const Text& c : std::vector<Text>{{"kestovan setup", true},
                                         {"kestovan remote logs", true},
                                         {"kestovan remote uninstall", true},
                                         {"kestovan remote logs --follow", false},
                                         {"kestovan  remote logs", false},
                                         {"kestovan remote logs ", false},
                                         {"kestovan remote", false}}) {
    EXPECT_EQ(allowedCLICommand(c.value), c.ok) << c.value;
  }
  // A power of two converts to double without rounding, so the result can be compared exactly.
  const uint64_t big = 1ull << 60;
  const bool t = true;
  EXPECT_EQ(numericValue(*TypeOf<uint64_t>(), &big), 1152921504606846976.0);
  // The value is true, but a bool is not a numeric kind and reads as 0, not 1.
  EXPECT_EQ(numericValue(*TypeOf<bool>(), &t), 0);
}

// Sets most fields and leaves topicId, maybeInt, maybe, quiet and quietLeaf alone, so that one
// output shows written, null and omitted members together.
Wide sampleWide() {
  Wide w;
  // Holds a quote, the three characters escaped for HTML and U+2028, each of which needs an escape
  // in the output.
  w.Text = "<a href=\"x\">&</a>\u2028";
  w.RequestID = "req";
  w.ExpectedHostEpoch = "epoch";
  w.Status = "running";
  w.Flag = true;
  w.Int = -42;
  // This maximum has no exact double, so the expected digits come out only if the number is
  // written as an integer.
  w.Uint = std::numeric_limits<uint64_t>::max();
  w.Real = 1.5e-7;
  // Encoding removes the blanks and escapes "<" inside the string, but keeps the number as 1.50e3
  // and does not rewrite it.
  w.Raw.text = "{ \"n\" : 1.50e3, \"s\" : \"<\" }";
  w.Goal = "";
  w.Tags = {};
  // The second leaf has count 0, which omitempty drops: it is written as {"name":"b"}.
  w.Leaves = {Leaf{"a", 1}, Leaf{"b", 0}};
  w.One = Leaf{"o", 0};
  return w;
}

// Compares whole strings, so key order, spacing, escapes and number forms are all fixed; any
// change to them shows up here.
TEST(Encode, GoldenForms) {
  auto e = Encode(sampleWide());
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(*e,
            R"({"text":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u2028","requestId":"req",)"
            R"("expectedHostEpoch":"epoch","status":"running","flag":true,"int":-42,)"
            R"("uint":18446744073709551615,"real":1.5e-7,"raw":{"n":1.50e3,"s":"\u003c"},)"
            R"("goal":"","maybeInt":null,"tags":[],"leaves":[{"name":"a","count":1},{"name":"b"}],)"
            R"("one":{"name":"o"}})");

  Wide empty;  // required members written even when empty: [] and null, never left out
  auto z = Encode(empty);
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, R"({"text":"","requestId":"","expectedHostEpoch":"","raw":null,"maybeInt":null,)"
                R"("tags":[],"one":{"name":""}})");

  Wide quiet;
  quiet.QuietLeaf.Count = 3;  // a record with a field set is not empty
  quiet.Maybe = Leaf{};       // a present reference is written however empty its target
  // A present 0 is written as 0, where the absent value of the record above gave null.
  quiet.MaybeInt = 0;
  // Negative zero equals zero and counts as empty, so the expected text has no "real" key.
  quiet.Real = -0.0;
  auto q = Encode(quiet);
  ASSERT_TRUE(q);
  EXPECT_EQ(
      *q, R"({"text":"","requestId":"","expectedHostEpoch":"","raw":null,"maybeInt":0,)"
          R"("tags":[],"one":{"name":""},"maybe":{"name":""},"quietLeaf":{"name":"","count":3}})");

  Wide bad;
  bad.Raw.text = "{";
  // Broken raw text makes the whole encoding fail; it is not copied into the output.
  EXPECT_FALSE(Encode(bad));
  // Repairs the raw member first, so that the NaN is the only thing left to fail.
  bad.Raw.text = "1";
  bad.Real = std::numeric_limits<double>::quiet_NaN();
  auto nan = Encode(bad);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
}

// Shows the custom encoding in a field, in a list and at the top level, then its failure.
TEST(Encode, OwnEncoding) {
  Holder h;
  h.Inner.Name = "a";
  h.List = {Custom{"b"}};
  auto e = Encode(h);
  ASSERT_TRUE(e) << e.error().Message();
  // In "list" the outer brackets belong to the list and the inner ones to Custom's own encoding.
  EXPECT_EQ(*e, R"({"inner":[{"name":"a"}],"list":[[{"name":"b"}]]})");
  auto top = Encode(h.Inner);
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, R"([{"name":"a"}])");
  // One element that cannot be encoded fails the whole Holder, and the text arrives unchanged,
  // without a path.
  h.List[0].Name = "fail";
  auto bad = Encode(h);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "custom: cannot encode");
}

TEST(Encode, RoundTrips) {
  // decode -> encode -> decode gives the same record and the same bytes.
  const std::vector<std::string> inputs = {
      R"({"text":"t","requestId":"r","expectedHostEpoch":"e","raw":[1.0,2e5,"\u003e"],)"
      R"("maybeInt":null,"tags":["x","\u00e9\ud83d\ude00"],"one":{"name":"o","count":1000},)"
      R"("real":123456789.125,"uint":18446744073709551615,"int":-1,"goal":"",)"
      R"("leaves":[{"name":"l"}],"maybe":{"name":""},"status":"stopped"})",
      R"({"text":"","requestId":"r","expectedHostEpoch":"e","raw":"s","maybeInt":5,"tags":[],)"
      R"("one":{"name":""},"real":-0,"quietLeaf":{"name":"","count":0}})",
  };
  // The second input carries values that disappear: real -0 and a quietLeaf with nothing set are
  // left out of the bytes. The records still compare equal, since an absent real decodes to 0 and
  // 0 equals -0.
  for (const std::string& in : inputs) {
    auto first = decodeAndValidate<Wide>(in);
    ASSERT_TRUE(first) << first.error().Message() << ": " << in;
    auto bytes = Encode(*first);
    ASSERT_TRUE(bytes);
    auto second = decodeAndValidate<Wide>(*bytes);
    ASSERT_TRUE(second) << second.error().Message() << ": " << *bytes;
    auto again = Encode(*second);
    ASSERT_TRUE(again);
    // Compares the two encodings with each other and not with the input, whose keys stand in
    // another order.
    EXPECT_EQ(*again, *bytes);
    // The raw member is kept as received the first time and compact afterwards.
    Wide first_compact = *first;
    // Raw is compared as text, so a difference in spacing alone would make equal records differ.
    // Taking over the second text leaves the other fields to be compared.
    first_compact.Raw = second->Raw;
    EXPECT_EQ(first_compact, *second) << in;
  }
  auto raw = decodeAndValidate<Wide>(inputs[0]);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Raw.text, R"([1.0,2e5,"\u003e"])");
}

TEST(SchemaContracts, Table) {
  const auto& t = SchemaContracts();
  // The exact number of entries, so adding or removing a record's contract means changing this
  // line too.
  EXPECT_EQ(t.size(), 44u);
  // Equal addresses show that both calls return the same table and not a fresh copy.
  EXPECT_EQ(&t, &SchemaContracts());
  // Checked first because at() throws for a missing key, which would hide the plain reason.
  ASSERT_TRUE(t.contains("SessionSubmitResult"));
  const SchemaValidation& submit = t.at("SessionSubmitResult");
  // Ends the test unless there is exactly one entry, so the index below stays in range.
  ASSERT_EQ(submit.Invariants.size(), 1u);
  EXPECT_EQ(submit.Invariants[0],
            "snapshotRequired:false_for(kind=turn|operation|effect=none),true_for(effect=runtime_"
            "replaced|session_replaced),optional_for(effect=state_changed)");
  auto preview = Encode(t.at("FilePreviewResult").Discriminator.value());
  ASSERT_TRUE(preview);
  // Lists without elements are left out: the "text" variant has no "forbidden" key at all, where a
  // required list would be written as [].
  EXPECT_EQ(*preview, R"({"property":"kind","variants":[{"values":["text"],"required":["body"],)"
                      R"("requiredFalse":["binary"]},{"values":["binary","image","pdf"],)"
                      R"("forbidden":["body","truncationReason"],"requiredTrue":["binary"],)"
                      R"("requiredFalse":["truncated"]}]})");
  auto paged = Encode(t.at("JobListResult"));
  ASSERT_TRUE(paged);
  // The raw literal uses the delimiter j because the JSON contains a closing parenthesis followed
  // by a quote, which would end a plain R"( literal early.
  EXPECT_EQ(*paged, R"j({"invariants":["hasMore=iff(nextCursor_present)"]})j");
  auto lease = Encode(t.at("LeaseInfo"));
  ASSERT_TRUE(lease);
  EXPECT_EQ(*lease, R"({"invariants":["ttlMs=30000","pingIntervalMs=10000"]})");
  EXPECT_TRUE(t.at("TopicSelection").Invariants.empty());
  EXPECT_EQ(t.at("SessionResyncRequired").Discriminator->Variants.size(), 3u);
  // The table reads back through the engine.
  auto back = decodeAndValidate<SchemaValidation>(*Encode(t.at("GitCommitDetailResult")));
  ASSERT_TRUE(back);
  // The contracts are records with field tables of their own, so one can be encoded and decoded
  // like any params object, and the lists left out when empty come back as empty lists.
  EXPECT_EQ(*back, t.at("GitCommitDetailResult"));
}

}  // namespace
}  // namespace kestovan::remote::protocol
