/*
 * Exercises the schema engine through its public API, with schemas and instances written as JSON
 * text. The parse and compile helpers turn that text into documents and a ready JsonSchema, and a
 * table of cases then checks one verdict per row across three drafts. The remaining tests cover
 * what a verdict alone can't show: the wording and location of errors, reference loops, very long
 * inputs to patterns and a resource URI used twice. A base::Error counts as true when something
 * failed, so EXPECT_FALSE on a call means it succeeded.
 */
#include "jsonschema/jsonschema.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"

namespace kestovan::jsonschema {
namespace {

using base::Json;

// Keeps numbers as raw JSON text, which the exact decimal cases depend on. As doubles,
// 18446744073709551615 and 18446744073709551616 would both round to the same value and the bound
// could not tell them apart.
Json parse(std::string_view text) {
  auto v = base::ParseJsonKeepNumbers(text);
  EXPECT_TRUE(v.has_value()) << text;
  // After a parse failure the test goes on with a null document; the expectation above has already
  // marked it as failed.
  return v ? *v : Json();
}

// ---------------------------------------------------------------------------------------------
// The engine: keywords of drafts 2019-09 and 2020-12 (the installed test suite covers drafts 3
// to 7 only), and patterns through RE2.

struct EngineCase {
  // Printed when a row fails, so it should be enough to find the row.
  const char* name;
  // Passed as the compiler's default draft. It decides the outcome because the schemas in the
  // table carry no "$schema" of their own.
  SchemaDraft draft;
  const char* schema;
  const char* instance;
  // The expected verdict on the instance. The schema itself must compile in either case.
  bool valid;
};

// Uses a new compiler for each call, so "urn:test" can be added again and nothing indexed for one
// case reaches the next. The returned schema shares ownership of its compiled graph and so
// outlives the local compiler.
JsonSchema compile(SchemaDraft draft, std::string_view schema) {
  SchemaCompiler compiler;
  compiler.SetDefaultDraft(draft);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and can't be used
  // in a function that returns one.
  EXPECT_FALSE(compiler.AddResource("urn:test", parse(schema))) << schema;
  auto compiled = compiler.Compile("urn:test");
  // The message is built only when the expectation fails, so error() is not called on a result
  // that holds a schema.
  EXPECT_TRUE(compiled.has_value()) << schema << ": " << compiled.error().Message();
  // An empty JsonSchema is not a pass: its Validate returns the "schema not compiled" error. A row
  // that expects an invalid instance would match that error by accident, but the expectation above
  // has failed the test by then.
  return compiled ? *compiled : JsonSchema();
}

TEST(SchemaEngine, NewerKeywords) {
  constexpr auto k2019 = SchemaDraft::Draft2019_09;
  constexpr auto k2020 = SchemaDraft::Draft2020_12;
  constexpr auto k7 = SchemaDraft::Draft7;
  // The target sets the lower bound and the sibling the upper one, so each instance isolates one
  // of them: 5 meets both, -1 breaks only the target's minimum and 11 only the sibling's maximum.
  // The draft 7 row repeats the schema with "definitions" and accepts 11, since there "$ref" hides
  // its siblings.
  const char* const ref_with_sibling =
      R"({"$defs":{"pos":{"minimum":0}},"$ref":"#/$defs/pos","maximum":10})";
  // Both branches declare one property each. With {"a":"x","b":2} the first branch fails on the
  // type of "a", so only "b" counts as evaluated and the leftover "a" meets the false schema.
  const char* const uneval_anyof =
      R"({"anyOf":[{"properties":{"a":{"type":"integer"}}},{"properties":{"b":{}}}],"unevaluatedProperties":false})";
  // A passing "if" also marks what it looked at: {"kind":"x","x":1} has "kind" covered by "if" and
  // "x" by "then". With {"kind":"z","y":1} the "if" fails and its marks are dropped, so "else"
  // covers "y" but "kind" is left over and the instance is invalid.
  const char* const uneval_if =
      R"({"if":{"properties":{"kind":{"const":"x"}}},"then":{"properties":{"x":{}}},)"
      R"("else":{"properties":{"y":{}}},"unevaluatedProperties":false})";
  // The outer schema and the inner "tree" both declare the dynamic anchor "node". Evaluation
  // starts in the outer one, so "$dynamicRef" inside "tree" leads back there and each child is
  // checked with unevaluatedProperties false. That is what rejects the misspelt "daat" one level
  // down; staying in "tree" would let it through.
  const char* const strict_tree_2020 =
      R"({"$id":"https://example.com/strict-tree","$dynamicAnchor":"node","$ref":"tree",)"
      R"("unevaluatedProperties":false,"$defs":{"tree":{"$id":"tree","$dynamicAnchor":"node",)"
      R"("type":"object","properties":{"data":true,"children":{"type":"array",)"
      R"("items":{"$dynamicRef":"#node"}}}}}})";
  // The same tree in 2019-09 terms. Both resources need "$recursiveAnchor" set to true for
  // "$recursiveRef" to move from "tree" out to the strict schema.
  const char* const strict_tree_2019 =
      R"({"$id":"https://example.com/strict-tree","$recursiveAnchor":true,"$ref":"tree",)"
      R"("unevaluatedProperties":false,"$defs":{"tree":{"$id":"tree","$recursiveAnchor":true,)"
      R"("type":"object","properties":{"data":true,"children":{"type":"array",)"
      R"("items":{"$recursiveRef":"#"}}}}}})";
  // Many rows share a schema and differ in the instance or the draft, so that one rule decides the
  // verdict. With minContains 2 and maxContains 3, [1,2] has one match and fails, [1,2,1] has two
  // and passes, and [1,1,1,1] has four and fails. The "contains" rows for unevaluatedItems show a
  // draft difference: in 2020-12 the matched "a" counts as evaluated and only the numbers must be
  // integers, while in 2019-09 "a" is still unevaluated and fails the integer schema.
  const EngineCase cases[] = {
      // $defs and $ref beside other keywords.
      {"$ref sibling applies", k2020, ref_with_sibling, "5", true},
      {"$ref target applies", k2020, ref_with_sibling, "-1", false},
      {"$ref sibling maximum", k2020, ref_with_sibling, "11", false},
      {"$ref sibling 2019", k2019, ref_with_sibling, "11", false},
      {"draft 7 ignores siblings", k7,
       R"({"definitions":{"pos":{"minimum":0}},"$ref":"#/definitions/pos","maximum":10})", "11",
       true},
      // dependentRequired and dependentSchemas.
      {"dependentRequired missing", k2020, R"({"dependentRequired":{"card":["billing"]}})",
       R"({"card":1})", false},
      {"dependentRequired met", k2020, R"({"dependentRequired":{"card":["billing"]}})",
       R"({"card":1,"billing":2})", true},
      {"dependentRequired absent trigger", k2019, R"({"dependentRequired":{"card":["billing"]}})",
       R"({"billing":2})", true},
      {"dependentSchemas applies", k2020,
       R"({"dependentSchemas":{"card":{"required":["billing"]}}})", R"({"card":1})", false},
      {"dependentSchemas met", k2019, R"({"dependentSchemas":{"card":{"required":["billing"]}}})",
       R"({"card":1,"billing":1})", true},
      // prefixItems and items in their 2020-12 meaning.
      {"prefixItems match", k2020,
       R"({"prefixItems":[{"type":"integer"},{"type":"string"}],"items":false})", R"([1,"a"])",
       true},
      {"prefixItems short array", k2020,
       R"({"prefixItems":[{"type":"integer"},{"type":"string"}],"items":false})", "[1]", true},
      {"prefixItems mismatch", k2020,
       R"({"prefixItems":[{"type":"integer"},{"type":"string"}],"items":false})", R"(["a"])",
       false},
      {"items false after prefix", k2020,
       R"({"prefixItems":[{"type":"integer"},{"type":"string"}],"items":false})", R"([1,"a",3])",
       false},
      {"items schema after prefix", k2020, R"({"prefixItems":[{}],"items":{"type":"integer"}})",
       R"(["x",2])", true},
      {"items schema after prefix fails", k2020,
       R"({"prefixItems":[{}],"items":{"type":"integer"}})", R"(["x","y"])", false},
      {"additionalItems ignored in 2020-12", k2020,
       R"({"prefixItems":[{}],"additionalItems":false})", "[1,2]", true},
      {"tuple items in 2019-09", k2019, R"({"items":[{"type":"integer"}],"additionalItems":false})",
       "[1,2]", false},
      // minContains and maxContains.
      {"minContains unmet", k2020, R"({"contains":{"const":1},"minContains":2,"maxContains":3})",
       "[1,2]", false},
      {"minContains met", k2020, R"({"contains":{"const":1},"minContains":2,"maxContains":3})",
       "[1,2,1]", true},
      {"maxContains exceeded", k2019, R"({"contains":{"const":1},"minContains":2,"maxContains":3})",
       "[1,1,1,1]", false},
      {"minContains 0 allows none", k2020, R"({"contains":{"const":1},"minContains":0})", "[2]",
       true},
      {"draft 7 ignores minContains", k7, R"({"contains":{"const":1},"minContains":2})", "[1]",
       true},
      // unevaluatedProperties.
      {"unevaluatedProperties beside properties", k2020,
       R"({"properties":{"a":{}},"unevaluatedProperties":false})", R"({"a":1})", true},
      {"unevaluatedProperties extra", k2020,
       R"({"properties":{"a":{}},"unevaluatedProperties":false})", R"({"a":1,"b":2})", false},
      {"unevaluatedProperties through allOf", k2020,
       R"({"allOf":[{"properties":{"a":{}}}],"unevaluatedProperties":false})", R"({"a":1})", true},
      {"unevaluatedProperties through $ref", k2019,
       R"({"$defs":{"A":{"properties":{"a":{}}}},"$ref":"#/$defs/A","unevaluatedProperties":false})",
       R"({"a":1,"x":1})", false},
      {"unevaluatedProperties all passing anyOf branches", k2020, uneval_anyof, R"({"a":1,"b":2})",
       true},
      {"unevaluatedProperties failed branch does not count", k2020, uneval_anyof,
       R"({"a":"x","b":2})", false},
      {"unevaluatedProperties if and then", k2020, uneval_if, R"({"kind":"x","x":1})", true},
      {"unevaluatedProperties else branch", k2020, uneval_if, R"({"kind":"z","y":1})", false},
      {"unevaluatedProperties then without else property", k2020, uneval_if,
       R"({"kind":"x","y":1})", false},
      {"unevaluatedProperties ignores not", k2020,
       R"({"not":{"not":{"properties":{"a":{}}}},"unevaluatedProperties":false})", R"({"a":1})",
       false},
      {"unevaluatedProperties schema", k2020,
       R"({"properties":{"a":{}},"unevaluatedProperties":{"type":"string"}})", R"({"a":1,"b":2})",
       false},
      {"unevaluatedProperties nested scope", k2020,
       R"({"properties":{"o":{"properties":{"p":{}},"unevaluatedProperties":false}}})",
       R"({"o":{"q":1}})", false},
      {"unevaluatedProperties after additionalProperties", k2020,
       R"({"additionalProperties":true,"unevaluatedProperties":false})", R"({"z":1})", true},
      // unevaluatedItems.
      {"unevaluatedItems beside prefixItems", k2020,
       R"({"prefixItems":[{}],"unevaluatedItems":false})", "[1]", true},
      {"unevaluatedItems extra", k2020, R"({"prefixItems":[{}],"unevaluatedItems":false})", "[1,2]",
       false},
      {"unevaluatedItems through allOf", k2020,
       R"({"allOf":[{"prefixItems":[{}]}],"unevaluatedItems":false})", "[1,2]", false},
      {"unevaluatedItems counts contains in 2020-12", k2020,
       R"({"contains":{"type":"string"},"unevaluatedItems":{"type":"integer"}})", R"([1,"a",2])",
       true},
      {"unevaluatedItems contains mismatch", k2020,
       R"({"contains":{"type":"string"},"unevaluatedItems":{"type":"integer"}})", R"(["a",null])",
       false},
      {"unevaluatedItems contains in 2019-09", k2019,
       R"({"contains":{"type":"string"},"unevaluatedItems":{"type":"integer"}})", R"(["a"])",
       false},
      {"unevaluatedItems tuple in 2019-09", k2019, R"({"items":[{}],"unevaluatedItems":false})",
       "[1]", true},
      // $anchor.
      {"$anchor", k2020, R"({"$defs":{"x":{"$anchor":"pos","minimum":0}},"$ref":"#pos"})", "-1",
       false},
      {"$anchor in embedded resource", k2019,
       R"({"$id":"https://example.com/root","$defs":{"a":{"$id":"inner","$anchor":"x","type":"string"}},)"
       R"("$ref":"inner#x"})",
       "1", false},
      // $dynamicRef and $recursiveRef: the outer schema's strictness reaches the recursion.
      {"$dynamicRef strict tree", k2020, strict_tree_2020, R"({"children":[{"data":1}]})", true},
      {"$dynamicRef strict tree misspelt", k2020, strict_tree_2020, R"({"children":[{"daat":1}]})",
       false},
      {"$recursiveRef strict tree", k2019, strict_tree_2019, R"({"children":[{"data":1}]})", true},
      {"$recursiveRef strict tree misspelt", k2019, strict_tree_2019,
       R"({"children":[{"daat":1}]})", false},
      {"$dynamicRef to a plain anchor is a $ref", k2020,
       R"({"$defs":{"a":{"$anchor":"n","type":"integer"}},"$dynamicRef":"#n"})", R"("x")", false},
      // Numbers are exact decimals.
      {"multipleOf decimal", k2020, R"({"multipleOf":0.01})", "19.99", true},
      {"multipleOf decimal mismatch", k2020, R"({"multipleOf":0.01})", "19.999", false},
      {"large integer bound", k2020, R"({"maximum":18446744073709551615})", "18446744073709551616",
       false},
  };
  for (const auto& c : cases) {
    const JsonSchema schema = compile(c.draft, c.schema);
    const base::Error err = schema.Validate(parse(c.instance));
    // A non-fatal check, so one wrong row doesn't hide the results of those after it.
    EXPECT_EQ(!err, c.valid) << c.name << ": " << err.Message();
  }
}

// Pins the exact text of an error, including the zero-based array index. The first element has its
// "id", so the failure must be reported at index 1 and not at the list as a whole.
TEST(SchemaEngine, ErrorsNameTheInstanceLocation) {
  const JsonSchema schema = compile(
      SchemaDraft::Draft2020_12,
      R"({"properties":{"list":{"type":"array","items":{"type":"object","required":["id"]}}}})");
  const base::Error err = schema.Validate(parse(R"({"list":[{"id":1},{}]})"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(at "#/list/1": missing properties: "id")");
}

TEST(SchemaEngine, ReferenceLoopFailsInsteadOfRecursingForever) {
  // Both references resolve, so compiling succeeds. Only evaluation meets the loop, going from "a"
  // to "b" and back without ever moving deeper into the instance.
  const JsonSchema schema = compile(
      SchemaDraft::Draft2020_12,
      R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})");
  const base::Error err = schema.Validate(parse("1"));
  ASSERT_TRUE(err);
  // Looks for part of the message only, which leaves the reported location and the depth limit
  // free to change.
  EXPECT_NE(err.Message().find("nested too deeply"), std::string::npos) << err.Message();
}

// std::regex recurses once per character on patterns like this one and overflows the stack on
// inputs of this size; RE2 runs in linear time and constant stack.
TEST(SchemaEngine, LongInputAgainstPatternUsesRE2) {
  const JsonSchema schema =
      compile(SchemaDraft::Draft7,
              R"({"type":"object","properties":{"s":{"type":"string","pattern":"^(a|b)*$"}},)"
              R"("patternProperties":{"^(x|y)*$":{"type":"integer"}}})");
  // 1 << 20 is 1,048,576 characters.
  std::string text(1 << 20, 'a');
  Json ok = Json::object();
  ok["s"] = text;
  // The key itself is the long input here, matched by the patternProperties expression. The key
  // "s" contains neither x nor y, so its string value is not held to the integer type.
  ok[std::string(1 << 20, 'x')] = 1;
  EXPECT_FALSE(schema.Validate(ok));
  Json bad = Json::object();
  // The wrong character comes last, so no early mismatch can settle the answer.
  bad["s"] = text + "c";
  const base::Error err = schema.Validate(bad);
  ASSERT_TRUE(err);
  // The message quotes the megabyte value, so only its start and end are compared, and the failure
  // output is cut to 200 characters.
  EXPECT_TRUE(err.Message().starts_with(R"(at "#/s": "aaaa)")) << err.Message().substr(0, 200);
  EXPECT_TRUE(err.Message().ends_with(R"(does not match pattern "^(a|b)*$")"));
  Json bad_key = Json::object();
  bad_key[std::string(1 << 20, 'y')] = "not an integer";
  // "s" is absent but not required, so the error can only come from the long key, whose string
  // value is not an integer.
  EXPECT_TRUE(schema.Validate(bad_key));
}

TEST(SchemaCompiler, RejectsReusedResourceURI) {
  SchemaCompiler compiler;
  ASSERT_FALSE(compiler.AddResource("urn:a", parse("{}")));
  // The same empty document again: equal content does not excuse a URI that is already taken.
  const base::Error err = compiler.AddResource("urn:a", parse("{}"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(resource "urn:a" already exists)");
}

}  // namespace
}  // namespace kestovan::jsonschema
