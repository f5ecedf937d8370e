#include "evidence/todo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kestovan::evidence {
namespace {

TEST(TodoPathTest, NormalizePath) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  Src\\App.GO \t", "src/app.go"},
      {"a//b/./c/..", "a/b"},
      {"/X/../../Y/", "/y"},
      {"..\\..\\Up", "../../up"},
      {"./", "."},
      {"   ", ""},
      {"", ""},
      {"\u00a0Docs/\u00c9T\u00c9.md\u3000", "docs/\u00e9t\u00e9.md"},  // Unicode blanks and case
  };
  for (const Case& c : cases) EXPECT_EQ(normalizePath(c.in), c.want) << c.in;

  // Blank entries vanish, but "A/B" and "a\\b" both become "a/b" and both stay: nothing is
  // deduplicated or sorted.
  EXPECT_EQ(normalizePaths({"A/B", " ", "a\\b", "", "C/./d/"}),
            (std::vector<std::string>{"a/b", "a/b", "c/d"}));
}

TEST(TodoArgsTest, ScalarReaders) {
  const base::Json args =
      DecodeArgs(R"({"s":"  text \n","n":3,"f":3.5,"q":"3","z":null,"e":3.0,"neg":-7,"big":1e3,)"
                 R"("huge":99999999999999999999,"num":12,"list":["a"," b "],"mixed":["a",1]})");
  EXPECT_EQ(stringField(args, "s"), "text");
  EXPECT_EQ(stringField(args, "num"), "");
  EXPECT_EQ(stringField(args, "missing"), "");
  EXPECT_EQ(stringField(args, "S"), "");  // argument names are exact

  struct IntCase {
    const char* key;
    int64_t value;
    bool ok;
  };
  // Numbers are judged by their literal text, so 3.0 and 1e3 fail although their values are whole.
  // "huge" fails because it exceeds int64_t. Null succeeds with 0, which sets it apart from a
  // missing key.
  const IntCase ints[] = {{"n", 3, true},    {"f", 0, false},    {"q", 0, false},
                          {"z", 0, true},    {"e", 0, false},    {"neg", -7, true},
                          {"big", 0, false}, {"huge", 0, false}, {"missing", 0, false},
                          {"list", 0, false}};
  for (const IntCase& c : ints) {
    EXPECT_EQ(intField(args, c.key), std::make_pair(c.value, c.ok)) << c.key;
  }

  EXPECT_EQ(stringSliceField(args, "list"), (std::vector<std::string>{"a", " b "}));
  // One number among the strings empties the whole result.
  EXPECT_TRUE(stringSliceField(args, "mixed").empty());
  EXPECT_TRUE(stringSliceField(args, "s").empty());

  EXPECT_TRUE(DecodeArgs("[1,2]").empty());
  EXPECT_TRUE(DecodeArgs("{not json").empty());
}

TEST(TodoArgsTest, TodoItemsField) {
  const base::Json args = DecodeArgs(
      R"({"todos":[{"content":"  Write tests ","status":" completed ","activeForm":" Writing ",)"
      R"("level":1,"extra":true},{"CONTENT":"  ","status":""},{}],)"
      R"("bad":[{"content":"x","level":"1"}],"notobj":["x"],"frac":[{"level":1.5}]})");
  // The second element shows that record keys ignore case, unlike argument names, and that its
  // blank content trims to nothing. Empty items are kept, so positions in the list do not shift.
  const std::vector<TodoItem> want = {
      {.Content = "Write tests", .Status = "completed", .ActiveForm = "Writing", .Level = 1},
      {},
      {},
  };
  EXPECT_EQ(todoItemsField(args, "todos"), want);
  EXPECT_TRUE(todoItemsField(args, "bad").empty());
  EXPECT_TRUE(todoItemsField(args, "notobj").empty());
  EXPECT_TRUE(todoItemsField(args, "frac").empty());
  EXPECT_TRUE(todoItemsField(args, "missing").empty());
}

TEST(TodoRecordTest, JsonForms) {
  EXPECT_EQ(base::CompactJson(ToJson(TodoItem{.Content = "a", .Status = "pending"})),
            R"({"content":"a","status":"pending"})");
  EXPECT_EQ(base::CompactJson(ToJson(
                TodoItem{.Content = "a", .Status = "", .ActiveForm = "Doing a", .Level = 1})),
            R"({"content":"a","status":"","activeForm":"Doing a","level":1})");
  const TodoStepMatch m{
      .Found = true, .Index = 2, .Content = "c", .Status = "s", .ActiveForm = "f"};
  EXPECT_EQ(base::CompactJson(ToJson(m)),
            R"({"Found":true,"Index":2,"Content":"c","Status":"s","ActiveForm":"f"})");
  EXPECT_EQ(base::CompactJson(ToJson(TodoStepMatch{})),
            R"({"Found":false,"Index":0,"Content":"","Status":"","ActiveForm":""})");

  auto parsed = base::ParseJsonKeepNumbers(base::CompactJson(ToJson(m)));
  ASSERT_TRUE(parsed.has_value());
  TodoStepMatch back;
  // The returned error converts to true on failure, so false means that decoding succeeded.
  EXPECT_FALSE(FromJson(*parsed, back));
  EXPECT_EQ(back, m);
}

}  // namespace
}  // namespace kestovan::evidence
