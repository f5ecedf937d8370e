/*
 * Pins the exact results of the tool schema functions, plus the endpoint test IsMiMoEndpoint. Most
 * tests are tables whose rows run through one function in a loop, with the row's name or input
 * streamed into the failure text so that a broken row can be found. The two rewriting functions
 * are compared byte for byte, while ValidateToolSchema and AnnotateToolSchemaError are judged by
 * the error they return and its wording. The tests share only a constant and a small error
 * builder, so they can run in any order. One of them opens a real loopback listener, to show that
 * checking a schema causes no network traffic.
 */
#include "provider/schema.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "provider/errors.h"
#include "provider/vendors.h"

namespace kestovan::provider {
namespace {

// The completed form of a schema that says nothing, with "properties" before "type" because
// members are sorted. Four rows of the first table expect it, among them the one whose "required"
// is a text and is therefore dropped.
constexpr std::string_view kEmpty = R"({"properties":{},"type":"object"})";

// ---------------------------------------------------------------------------------------------
// CanonicalizeSchema

TEST(CanonicalizeSchema, Table) {
  struct Case {
    const char* name;
    std::string_view in;
    // Compared byte for byte, so member order, spacing and escapes all count.
    std::string_view want;
  };
  // Whether "required" is a keyword depends on where it stands. Directly under "properties",
  // "$defs" or "patternProperties" it is a name, and its value is handled as a schema. Inside
  // "enum", "const", "default" or "examples" it is a keyword again, so {"required":1} becomes {}.
  // Lists sort by the encoded text of their elements: the quote of "a" comes before the digit 1,
  // then the t of true, then the brace of {"x":1}. The root of the "$defs" row gains "type" and
  // "properties", but the untyped schemas nested in it do not.
  const Case cases[] = {
      {"empty", "", kEmpty},
      {"null", " null ", kEmpty},
      {"only properties gets a type", R"({"properties":{"a":{"type":"string"}}})",
       R"({"properties":{"a":{"type":"string"}},"type":"object"})"},
      {"object type gets properties", R"({"type":"object"})", kEmpty},
      {"other type gets nothing", R"({"type":"string"})", R"({"type":"string"})"},
      {"type list gets no properties", R"({"type":["object","null"]})",
       R"({"type":["object","null"]})"},
      {"required sorted", R"({"type":"object","properties":{},"required":["c","b","a"]})",
       R"({"properties":{},"required":["a","b","c"],"type":"object"})"},
      {"required text removed", R"({"type":"object","properties":{},"required":"a"})", kEmpty},
      {"nested under items and anyOf",
       R"({"type":"array","items":{"required":["z","y"],"anyOf":[{"required":"q"},{"required":["b","a"]}]}})",
       R"({"items":{"anyOf":[{},{"required":["a","b"]}],"required":["y","z"]},"type":"array"})"},
      {"property named required is a property",
       R"({"type":"object","properties":{"required":{"type":"string","required":["b","a"]}}})",
       R"({"properties":{"required":{"required":["a","b"],"type":"string"}},"type":"object"})"},
      {"name maps keep names, canonicalise schemas",
       R"({"$defs":{"required":{"required":"x"}},"patternProperties":{"^r":{"required":["b","a"]}}})",
       R"({"$defs":{"required":{}},"patternProperties":{"^r":{"required":["a","b"]}},"properties":{},"type":"object"})"},
      {"objects inside values are schemas too",
       R"({"type":"string","enum":[{"required":["b","a"]}],"const":{"required":1},"default":{"required":["y","x"]},"examples":[{"required":"no"}]})",
       R"({"const":{},"default":{"required":["x","y"]},"enum":[{"required":["a","b"]}],"examples":[{}],"type":"string"})"},
      {"dependentRequired lists sorted, others dropped",
       R"({"type":"string","dependentRequired":{"a":["z","y"],"b":"x"}})",
       R"({"dependentRequired":{"a":["y","z"]},"type":"string"})"},
      {"dependentRequired that is not an object dropped",
       R"({"type":"string","dependentRequired":["a"]})", R"({"type":"string"})"},
      {"required sorts by encoding", R"({"type":"string","required":["b",1,"a",{"x":1},true]})",
       R"({"required":["a","b",1,true,{"x":1}],"type":"string"})"},
      {"numbers",
       R"({"type":"number","minimum":1.0,"maximum":9007199254740993,"multipleOf":1e-7,"default":1e21})",
       R"({"default":1e+21,"maximum":9007199254740993,"minimum":1,"multipleOf":1e-7,"type":"number"})"},
      {"html characters escaped", R"({"type":"string","description":"a<b>&c\u2028"})",
       R"({"description":"a\u003cb\u003e\u0026c\u2028","type":"string"})"},
      {"array root", R"([{"required":["b","a"]}])", R"([{"required":["a","b"]}])"},
      {"not JSON", R"({"type":)", R"({"type":)"},
      {"number out of range", R"({"type":"number","maximum":1e400})",
       R"({"type":"number","maximum":1e400})"},
  };
  // EXPECT and not ASSERT, so one bad row does not hide the results of the rows after it.
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalizeSchema(c.in), c.want) << c.name;
  }
}

// Two spellings of one schema must give the same bytes, whatever their spacing, member order or
// order of "required".
TEST(CanonicalizeSchema, SameMeaningSameBytes) {
  // Here "required" lists path before content and "type" comes first; both orders have to change
  // on the way to the canonical form.
  const std::string a = CanonicalizeSchema(R"({
    "type": "object",
    "required": ["path", "content"],
    "properties": {
      "path": {"type": "string", "description": "file path"},
      "content": {"type": "string"}
    },
    "additionalProperties": false
  })");
  // This input is already canonical, so comparing the two results also shows that canonical text
  // comes through unaltered.
  const std::string b = CanonicalizeSchema(
      R"({"additionalProperties":false,"properties":{"content":{"type":"string"},)"
      R"("path":{"description":"file path","type":"string"}},"required":["content","path"],"type":"object"})");
  EXPECT_EQ(a, b);
  // Equality of the two results alone would also hold if the same member were lost from both, so
  // the text itself is pinned too.
  EXPECT_EQ(a,
            R"({"additionalProperties":false,"properties":{"content":{"type":"string"},)"
            R"("path":{"description":"file path","type":"string"}},"required":["content","path"],)"
            R"("type":"object"})");
  // Canonical bytes are a fixed point.
  EXPECT_EQ(CanonicalizeSchema(a), a);
}

// Integers keep every digit, so two schemas that differ in one never share canonical bytes;
// other numbers are read as doubles, and what a double holds is written so that it reads back
// the same.
TEST(CanonicalizeSchema, NumbersKeepTheirValue) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A number counts as an integer by its value, not its spelling: 90071992547409930e-1 moves the
  // point by one digit and gives 9007199254740993, which is 2^53+1 and has no double of its own.
  // From 1e21 on the exponent form is used, still with every digit of an integer. For
  // 9007199254740993.5 the neighbouring doubles end in 992 and 994, and 994 is the nearer. Zero
  // keeps a minus sign, but loses its fraction and exponent.
  const Case cases[] = {
      {"9007199254740993", "9007199254740993"},
      {"-9007199254740993", "-9007199254740993"},
      {"9007199254740993.000", "9007199254740993"},
      {"90071992547409930e-1", "9007199254740993"},
      {"1152921504606846976", "1152921504606846976"},  // 2^60: a double, but not its digits
      {"18446744073709551617", "18446744073709551617"},
      {"1e21", "1e+21"},
      {"1000000000000000000001", "1.000000000000000000001e+21"},
      {"-12.5e30", "-1.25e+31"},
      {"9007199254740993.5", "9007199254740994"},  // not an integer: its double, exactly
      {"1.0", "1"},
      {"0.1000000000000000000001", "0.1"},
      {"1e-7", "1e-7"},
      {"-0", "-0"},
      {"0.0e5", "0"},
  };
  for (const Case& c : cases) {
    // The type "number" keeps the schema from being completed with "properties", so the expected
    // text differs from the input only in the number and the member order.
    const std::string got =
        CanonicalizeSchema(R"({"type":"number","const":)" + std::string(c.in) + "}");
    EXPECT_EQ(got, R"({"const":)" + std::string(c.want) + R"(,"type":"number"})") << c.in;
    // The written form must be read as the same kind of number again. If
    // 1.000000000000000000001e+21 were taken for a double on the second pass, its last digit would
    // be lost.
    EXPECT_EQ(CanonicalizeSchema(got), got) << c.in;
  }
  // As doubles both limits would be 9007199254740992, and two different schemas would share one
  // canonical form.
  EXPECT_NE(CanonicalizeSchema(R"({"maximum":9007199254740993})"),
            CanonicalizeSchema(R"({"maximum":9007199254740992})"));
  // 2^64+1 and 2^64 round to the same double, so a sort that compared doubles would see a tie. The
  // encoded texts differ in their last digit, 7 against 6, which settles the order.
  EXPECT_EQ(
      CanonicalizeSchema(R"({"required":[18446744073709551617,18446744073709551616]})"),
      R"({"properties":{},"required":[18446744073709551616,18446744073709551617],"type":"object"})");
}

// Nesting far beyond any stack-friendly recursion is still canonicalised.
TEST(CanonicalizeSchema, DeepNesting) {
  // The object sits at the very centre of the arrays, so its "required" list is sorted only if the
  // work really reaches the innermost level. Giving up at some depth and returning the input would
  // leave "b" before "a" and fail.
  constexpr int kDepth = 9000;
  const std::string in =
      std::string(kDepth, '[') + R"({"required":["b","a"]})" + std::string(kDepth, ']');
  EXPECT_EQ(CanonicalizeSchema(in),
            std::string(kDepth, '[') + R"({"required":["a","b"]})" + std::string(kDepth, ']'));
}

// ---------------------------------------------------------------------------------------------
// ValidateToolSchema

TEST(ValidateToolSchema, RejectsWithMessages) {
  struct Case {
    const char* name;
    std::string_view schema;
    std::string_view want;  // the message, or its beginning when it ends with "..."
  };
  // The beginning of a message tells which stage refused the schema: "invalid JSON" for the text,
  // a sentence about the root for its type, then "compile schema" or "load schema" for the engine.
  // A null "type" counts as not declared, while any other wrong value is quoted as it was written,
  // so 1.50 keeps its final zero. Rows without "$schema" are reported against draft-07. The
  // 2020-12 row with an array in "items" is refused for the very form that
  // NormalizeLegacyTupleItemsForDraft202012 rewrites.
  const Case cases[] = {
      {"array root", "[]", "root must be an object"},
      {"no type", "{}", R"(root schema must declare type "object")"},
      {"null type", R"({"type":null})", R"(root schema must declare type "object")"},
      {"type list", R"({"type":["object","null"]})",
       R"(root type must be "object", got ["object","null"])"},
      {"type number", R"({"type":1.50})", R"(root type must be "object", got 1.50)"},
      {"string type", R"({"type":"string"})", R"(root type must be "object", got "string")"},
      {"two objects", R"({"type":"object"}{"type":"object"})", "invalid JSON: multiple values"},
      {"object then number", R"({"type":"object"} 5)", "invalid JSON: multiple values"},
      {"object then junk", R"({"type":"object"} x)", "invalid JSON: json: invalid character..."},
      {"truncated", R"({"type":)", "invalid JSON: json: unexpected end of JSON input"},
      {"empty", "", "invalid JSON: json: unexpected end of JSON input"},
      {"external ref",
       R"({"type":"object","properties":{"a":{"$ref":"https://example.com/a.json"}}})",
       "compile schema: cannot resolve $ref \"https://example.com/a.json\"..."},
      {"relative ref to another document",
       R"({"type":"object","properties":{"a":{"$ref":"other.json#/x"}}})",
       "compile schema: cannot resolve $ref \"other.json#/x\"..."},
      {"missing local target", R"({"type":"object","properties":{"a":{"$ref":"#/definitions/b"}}})",
       "compile schema: cannot resolve $ref \"#/definitions/b\"..."},
      {"unknown dialect", R"({"$schema":"https://example.com/my-dialect","type":"object"})",
       "compile schema: unsupported $schema \"https://example.com/my-dialect\"..."},
      {"bad type name", R"({"type":"object","properties":{"a":{"type":"strin"}}})",
       "compile schema: schema \"urn:kestovan:tool-schema\" does not conform to the draft-07 "
       "meta-schema: at \"#/properties/a/type\"..."},
      {"negative length", R"({"type":"object","properties":{"a":{"minLength":-1}}})",
       "compile schema: schema \"urn:kestovan:tool-schema\" does not conform to the draft-07 "
       "meta-schema: at \"#/properties/a/minLength\"..."},
      {"required not a list", R"({"type":"object","required":"a"})",
       "compile schema: schema \"urn:kestovan:tool-schema\" does not conform to the draft-07 "
       "meta-schema: at \"#/required\": got string, want array"},
      {"draft-04 numeric exclusiveMinimum",
       R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"object","properties":{"n":{"exclusiveMinimum":0}}})",
       "compile schema: schema \"urn:kestovan:tool-schema\" does not conform to the draft-04 "
       "meta-schema..."},
      {"2020-12 tuple items",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","properties":{"t":{"items":[{}]}}})",
       "compile schema: schema \"urn:kestovan:tool-schema\" does not conform to the draft "
       "2020-12 meta-schema: at \"#/properties/t/items\"..."},
      {"2020-12 bad schema under $defs",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","$defs":{"a":{"type":5}}})",
       "compile schema: schema \"urn:kestovan:tool-schema\" does not conform to the draft "
       "2020-12 meta-schema: at \"#/$defs/a/type\"..."},
      {"2020-12 negative minContains",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","minContains":-1})",
       "compile schema: schema \"urn:kestovan:tool-schema\" does not conform to the draft "
       "2020-12 meta-schema: at \"#/minContains\"..."},
      {"2019-09 bad anchor",
       R"({"$schema":"https://json-schema.org/draft/2019-09/schema","type":"object","$defs":{"a":{"$anchor":"1a"}}})",
       "compile schema: schema \"urn:kestovan:tool-schema\" does not conform to the draft "
       "2019-09 meta-schema: at \"#/$defs/a/$anchor\"..."},
      {"2019-09 id with fragment",
       R"({"$schema":"https://json-schema.org/draft/2019-09/schema","type":"object","$id":"https://example.com/s#frag"})",
       "compile schema: schema \"urn:kestovan:tool-schema\" does not conform to the draft "
       "2019-09 meta-schema: at \"#/$id\"..."},
      {"lookahead pattern",
       R"j({"type":"object","properties":{"a":{"type":"string","pattern":"^(?=a)"}}})j",
       "compile schema: invalid regular expression \"^(?=a)\" in \"pattern\" at "
       "\"urn:kestovan:tool-schema#/properties/a\": invalid perl operator: (?="},
      {"backreference in patternProperties",
       R"({"type":"object","patternProperties":{"(a)\\1":{}}})",
       "compile schema: invalid regular expression \"(a)\\\\1\" in \"patternProperties\"..."},
      {"same id twice",
       R"({"type":"object","$defs":{"a":{"$id":"https://example.com/x"},"b":{"$id":"https://example.com/x"}},)"
       R"("$schema":"https://json-schema.org/draft/2020-12/schema"})",
       "load schema: schema id \"https://example.com/x\"..."},
  };
  for (const auto& c : cases) {
    const base::Error err = ValidateToolSchema(c.schema);
    // An error converts to true when it holds a failure. A schema that is wrongly accepted ends
    // the test here, since there would be no message to compare.
    ASSERT_TRUE(err) << c.name;
    std::string_view want = c.want;
    // The three dots mark a beginning and are not part of the message. They are cut off first, so
    // "invalid JSON: json: invalid character..." accepts any text after "character"; a row without
    // them must match in full.
    if (want.ends_with("...")) {
      want.remove_suffix(3);
      EXPECT_TRUE(err.Message().starts_with(want)) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), want) << c.name;
    }
  }
}

TEST(ValidateToolSchema, Accepts) {
  const std::string_view schemas[] = {
      R"({"type":"object"})",
      R"( {"type":"object","properties":{"name":{"type":"string","pattern":"^[a-z_][\\w.-]*$"}}} )",
      // Local references, a location-independent id and the draft-07 meta-schema itself.
      R"({"type":"object","definitions":{"p":{"$id":"#pos","minimum":0}},)"
      R"("properties":{"a":{"$ref":"#/definitions/p"},"b":{"$ref":"#pos"},)"
      R"("c":{"$ref":"http://json-schema.org/draft-07/schema#"}}})",
      // An id of its own: references against it stay inside the document.
      R"({"$id":"https://example.com/tools/edit.json","type":"object",)"
      R"("definitions":{"s":{"type":"string"}},"properties":{"a":{"$ref":"edit.json#/definitions/s"}}})",
      R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"object",)"
      R"("properties":{"n":{"type":"number","minimum":0,"exclusiveMinimum":true}},"required":["n"]})",
      R"({"$schema":"https://json-schema.org/draft/2019-09/schema","type":"object",)"
      R"("$defs":{"a":{"$anchor":"A","type":"string"}},"properties":{"x":{"$ref":"#A"}},)"
      R"("dependentRequired":{"x":["y"]},"unevaluatedProperties":false})",
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
      R"("properties":{"t":{"type":"array","prefixItems":[{"type":"string"}],"items":false,)"
      R"("contains":{"type":"string"},"minContains":1,"maxContains":2}},)"
      R"("$defs":{"n":{"$dynamicAnchor":"n"}},"additionalProperties":{"$dynamicRef":"#n"}})",
      // A draft-07 schema may still carry newer keywords: they are unknown there, not errors.
      R"({"type":"object","prefixItems":5,"$defs":{"a":{"type":"nonsense"}}})",
  };
  for (std::string_view s : schemas) {
    // The second call is evaluated only when the expectation fails, to put the reason into the
    // output.
    EXPECT_FALSE(ValidateToolSchema(s)) << s << ": " << ValidateToolSchema(s).Message();
  }
}

// A reference to a document elsewhere fails without any attempt to fetch it.
TEST(ValidateToolSchema, NeverFetchesExternalReferences) {
  // Non-blocking, so that the accept at the end returns at once when nobody has connected; a
  // blocking socket would hang there in exactly the case that should pass.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  // Zeroing the address leaves the port at 0, which makes bind pick a free one, so the test cannot
  // collide with a port already in use.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Must come before the schemas are checked. Once the socket listens, the kernel completes
  // connections on its own and queues them, so an attempt is noticed later without a thread that
  // accepts.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // Reads back the port that bind chose; it arrives in network byte order, hence the ntohs below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // Three ways to point at the listener: an absolute "$ref", an unknown "$schema", and a relative
  // "$ref" that only becomes an address on this server when "b.json" is resolved against the
  // "$id".
  const std::string schemas[] = {
      R"({"type":"object","properties":{"a":{"$ref":")" + base + R"(/a.json"}}})",
      R"({"$schema":")" + base + R"(/meta","type":"object"})",
      R"({"$id":")" + base + R"(/root.json","type":"object","properties":{"a":{"$ref":"b.json"}}})",
  };
  for (const std::string& s : schemas) {
    const base::Error err = ValidateToolSchema(s);
    ASSERT_TRUE(err) << s;
    // The refusal has to come from compiling. An error about the JSON or the root type would mean
    // that the reference was never looked at and the test proved nothing.
    EXPECT_TRUE(err.Message().starts_with("compile schema: ")) << err.Message();
  }
  // Runs after all the schemas, so a connection made for any of them would be in the queue by now.
  // A negative result means that the queue is empty.
  const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_LT(conn, 0) << "the validator connected to " << base;
  if (conn >= 0) ::close(conn);
  ::close(fd);
}

TEST(ValidateToolSchema, DeepSchemasAreCheckedOrRefused) {
  // Each step opens two objects, the "properties" map and the schema of "p", and so is closed by
  // two braces; the last brace closes the root. The JSON is thus 2 * depth + 1 objects deep: 391
  // for a depth of 195 and 501 for 250.
  auto nested = [](int depth) {
    std::string s = R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object")";
    for (int i = 0; i < depth; ++i) s += R"(,"properties":{"p":{"type":"object")";
    for (int i = 0; i < depth; ++i) s += "}}";
    return s + "}";
  };
  // The pair brackets the nesting limit without fixing its exact value: 195 levels of properties
  // must pass, 250 must be refused.
  EXPECT_FALSE(ValidateToolSchema(nested(195)));
  const base::Error err = ValidateToolSchema(nested(250));
  ASSERT_TRUE(err);
  // Too much depth is reported as an error from loading, so the caller gets an ordinary refusal
  // and not an exhausted stack.
  EXPECT_TRUE(err.Message().starts_with("load schema: schema nesting exceeds")) << err.Message();
}

// ---------------------------------------------------------------------------------------------
// NormalizeLegacyTupleItemsForDraft202012

TEST(NormalizeLegacyTupleItems, Rewrites) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // The array moves to "prefixItems" and "additionalItems" becomes "items", provided it is an
  // object or a boolean; the 3 in one row is dropped. An empty array leaves no "prefixItems", as
  // draft 2020-12 requires at least one element there. The nearest "$schema" above a rewritten
  // node decides: an older one is upgraded, even with blanks around it or a final "#", and a
  // 2020-12 one stays and shields the older root above it. Rewritten output has sorted members
  // but, unlike canonical bytes, gains no "type" or "properties".
  const Case cases[] = {
      {"tuple with additionalItems false",
       R"({"type":"array","items":[{"type":"string"},{"type":"integer"}],"additionalItems":false})",
       R"({"items":false,"prefixItems":[{"type":"string"},{"type":"integer"}],"type":"array"})"},
      {"empty tuple", R"({"type":"array","items":[]})", R"({"type":"array"})"},
      {"empty tuple with additional schema",
       R"({"type":"array","items":[],"additionalItems":{"type":"string"}})",
       R"({"items":{"type":"string"},"type":"array"})"},
      {"additionalItems of another kind dropped", R"({"items":[{}],"additionalItems":3})",
       R"({"prefixItems":[{}]})"},
      // Before draft 2020-12 "prefixItems" means nothing: the tuple is what the schema says.
      {"tuple replaces a stray prefixItems",
       R"({"items":[{"type":"string"}],"prefixItems":[{"type":"integer"}]})",
       R"({"prefixItems":[{"type":"string"}]})"},
      {"empty tuple drops a stray prefixItems",
       R"({"items":[],"prefixItems":[{"type":"integer"}],"additionalItems":{"type":"string"}})",
       R"({"items":{"type":"string"}})"},
      {"draft 7 tuple replaces a stray prefixItems",
       R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[true],"prefixItems":[false]})",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","prefixItems":[true]})"},
      {"draft 2020-12 keeps its own prefixItems",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"p":)"
       R"({"items":[true],"prefixItems":[false]}}})",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"p":)"
       R"({"prefixItems":[false]}}})"},
      {"big integers kept", R"({"items":[{"const":9007199254740993}]})",
       R"({"prefixItems":[{"const":9007199254740993}]})"},
      {"draft 7 root upgraded",
       R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object",)"
       R"("properties":{"p":{"items":[{"type":"string"}]}}})",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"p":)"
       R"({"prefixItems":[{"type":"string"}]}},"type":"object"})"},
      {"2019-09 root upgraded",
       R"({"$schema":" https://json-schema.org/draft/2019-09/schema# ","anyOf":[{"items":[{}]}]})",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","anyOf":[{"prefixItems":[{}]}]})"},
      {"root without $schema stays without",
       R"({"type":"object","properties":{"p":{"items":[{"type":"string"}]}}})",
       R"({"properties":{"p":{"prefixItems":[{"type":"string"}]}},"type":"object"})"},
      {"2020-12 root not replaced",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$defs":{"t":{"items":[true]}}})",
       R"({"$defs":{"t":{"prefixItems":[true]}},"$schema":"https://json-schema.org/draft/2020-12/schema"})"},
      {"inner $schema settles the upgrade",
       R"({"$schema":"http://json-schema.org/draft-07/schema","properties":{"p":)"
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","items":[{}]}}})",
       R"({"$schema":"http://json-schema.org/draft-07/schema","properties":{"p":)"
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","prefixItems":[{}]}}})"},
      {"tuple inside a tuple element",
       R"({"items":[{"items":[{"type":"string"}],"additionalItems":false}]})",
       R"({"prefixItems":[{"items":false,"prefixItems":[{"type":"string"}]}]})"},
      {"under dependencies and patternProperties",
       R"({"dependencies":{"a":{"items":[{}]}},"patternProperties":{"^x":{"items":[{}]}}})",
       R"({"dependencies":{"a":{"prefixItems":[{}]}},"patternProperties":{"^x":{"prefixItems":[{}]}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeLegacyTupleItemsForDraft202012(c.in), c.want) << c.name;
  }
}

TEST(NormalizeLegacyTupleItems, ReturnsInputUnchanged) {
  // The odd spacing, the unsorted members and the 1.0 are there on purpose: parsing and writing
  // the text again would change them, so equality shows that the given bytes came back. One entry
  // contains "items" but is broken JSON, which covers the path where parsing fails. In the last
  // one the foreign dialect is declared on an inner schema, and that alone is enough to protect
  // the tuple beside it.
  const std::string_view cases[] = {
      "",
      // Without the text "items" the input is not even parsed.
      R"({ "b": 1, "a": [ 1.0 ] })",
      R"(not json at all)",
      // Nothing to rewrite: the bytes stay as given.
      R"({ "type": "array", "items": {"type": "string"} })",
      R"({ "items": [{}] )",
      // Another dialect is left alone, with everything below it.
      R"({"$schema":"https://example.com/dialect","items":[{}]})",
      R"({"properties":{"p":{"$schema":"https://example.com/dialect","items":[{}]}}, "b": 1})",
  };
  for (std::string_view in : cases) {
    EXPECT_EQ(NormalizeLegacyTupleItemsForDraft202012(in), in);
  }
}

// Schemas nested deeper than the rewrite recurses are passed through rather than risk the
// stack; below that depth the tuple is found.
TEST(NormalizeLegacyTupleItems, DeepNesting) {
  // Wraps a single tuple in the given number of "items" objects; a depth of 1 gives
  // {"items":{"items":[{}]}}. The outer "items" hold objects, not arrays, so only the innermost
  // node can be rewritten.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"items":)";
    s += R"({"items":[{}]})";
    return s + std::string(depth, '}');
  };
  const std::string shallow = nested(500);
  // Only the innermost node matters here, so the test searches for it and does not spell out 500
  // levels of expected text.
  EXPECT_NE(NormalizeLegacyTupleItemsForDraft202012(shallow).find(R"({"prefixItems":[{}]})"),
            std::string::npos);
  // Still holds a tuple that would be rewritten at a smaller depth, so getting the same bytes back
  // shows that the depth limit was at work and not a lack of anything to do.
  const std::string deep = nested(1500);
  EXPECT_EQ(NormalizeLegacyTupleItemsForDraft202012(deep), deep);
}

// ---------------------------------------------------------------------------------------------
// IsMiMoEndpoint

TEST(IsMiMoEndpoint, Hosts) {
  // Only the host decides: letter case, port, path and the choice of http or https make no
  // difference.
  EXPECT_TRUE(IsMiMoEndpoint("https://api.xiaomimimo.com/v1"));
  EXPECT_TRUE(IsMiMoEndpoint("https://API.XiaomiMiMo.COM:8443/anthropic"));
  EXPECT_TRUE(IsMiMoEndpoint("http://token-plan-cn.xiaomimimo.com"));
  EXPECT_FALSE(IsMiMoEndpoint("https://xiaomimimo.com/v1"));  // the bare domain
  // The domain must follow a dot; a longer name that merely ends in the same letters does not
  // count.
  EXPECT_FALSE(IsMiMoEndpoint("https://evilxiaomimimo.com/v1"));
  // The domain must also end the host, so finding it somewhere in the middle is not enough.
  EXPECT_FALSE(IsMiMoEndpoint("https://api.xiaomimimo.com.example.org/v1"));
  EXPECT_FALSE(IsMiMoEndpoint("api.xiaomimimo.com/v1"));  // no scheme: no host
  // The host alone would match, but a port that is not a number rules out the whole address.
  EXPECT_FALSE(IsMiMoEndpoint("https://api.xiaomimimo.com:port/v1"));
  EXPECT_FALSE(IsMiMoEndpoint(""));
}

// ---------------------------------------------------------------------------------------------
// AnnotateToolSchemaError

base::Error apiError(int status, std::string body) {
  // The provider name is fixed so that a test can check that it survives into the annotated copy;
  // the body is the text searched for a tool number.
  return base::MakeError<APIError>("acme", status, std::move(body));
}

TEST(AnnotateToolSchemaError, NamesTheTool) {
  const std::vector<ToolSchema> tools = {{.Name = "read"}, {.Name = "write"}, {.Name = "grep"}};
  // The number counts from zero, so tool 2 is the third entry, "grep", and not "write". The
  // capitals show that letter case is ignored.
  const base::Error err = apiError(400, R"({"error":"Invalid schema for Tool 2 Function: bad"})");
  const base::Error got = AnnotateToolSchemaError(err, tools);
  const auto* api = base::As<APIError>(got);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->ToolContext, R"(Provider tool 2 maps to Kestovan tool "grep".)");
  EXPECT_EQ(api->Status, 400);
  EXPECT_EQ(api->Provider, "acme");
  // The context is appended to the message on a line of its own, so the vendor's text still comes
  // first.
  EXPECT_TRUE(got.Message().ends_with("\nProvider tool 2 maps to Kestovan tool \"grep\"."))
      << got.Message();
  // The error passed in is left as it was.
  EXPECT_EQ(base::As<APIError>(err)->ToolContext, "");
}

TEST(AnnotateToolSchemaError, MCPToolsAndWrappedErrors) {
  // An MCP name is split after the prefix at the first "__" that follows the server, so the tool
  // "read__text" keeps its own double underscore. In "mcp____x" the server part would be empty, so
  // the name is reported whole, with no server or tool.
  const std::vector<ToolSchema> tools = {{.Name = "mcp__files__read__text"}, {.Name = "mcp____x"}};
  // The APIError lies beneath another error and carries 422, the second status that is annotated.
  // Its body also contains "tools[0]", which must not be taken for the numbered phrase that
  // follows it.
  const base::Error wrapped =
      base::Errorf("acme: send: {}", apiError(422, "tools[0]: tool 0 function parameters invalid"));
  const base::Error got = AnnotateToolSchemaError(wrapped, tools);
  const auto* api = base::As<APIError>(got);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(
      api->ToolContext,
      R"(Provider tool 0 maps to Kestovan tool "mcp__files__read__text" (MCP server "files", tool "read__text").)");
  // Any letter case will do, and a tab or a line break may stand where the other bodies have a
  // blank.
  const base::Error other = AnnotateToolSchemaError(apiError(400, "TOOL\t1\nFUNCTION"), tools);
  api = base::As<APIError>(other);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->ToolContext, R"(Provider tool 1 maps to Kestovan tool "mcp____x".)");
}

TEST(AnnotateToolSchemaError, LeavesOtherErrorsAlone) {
  const std::vector<ToolSchema> tools = {{.Name = "a"}, {.Name = "b"}};
  // Each entry misses one condition. With two tools the valid numbers are 0 and 1, so 2 is out of
  // range. Both "functions" and "mytool" fail because the phrase must consist of whole words. The
  // very long number must not wrap round to a valid index. The plain error has matching text but
  // is no APIError, and the last entry is no error at all.
  const base::Error cases[] = {
      apiError(400, "Tool 2 Function is invalid"),  // beyond the tool list
      apiError(500, "Tool 1 Function is invalid"),
      apiError(400, "no tool is named here"),
      apiError(400, "tool 1 functions"),
      apiError(400, "mytool 1 function"),
      apiError(400, "tool 99999999999999999999999 function"),
      base::NewError("tool 1 function"),
      base::Error(),
  };
  for (const base::Error& err : cases) {
    EXPECT_EQ(AnnotateToolSchemaError(err, tools), err) << err.Message();
  }
}

}  // namespace
}  // namespace kestovan::provider
