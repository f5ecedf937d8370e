/*
 * Pins the behaviour of the record helpers: slugs, fingerprints, ids and tokens, validation, JSON
 * lines and text cutting. Expected values are mostly whole strings, error messages and exact JSON
 * included, so a change of wording, field order or escaping makes a test fail. Records are built
 * in memory and the tests share no state; recordsTestTime supplies fixed instants in place of the
 * clock.
 */
#include "dedozevuzere/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace kestovan::dedozevuzere {
namespace {

// Adds seconds and nanoseconds before the single cast, so a system clock with a coarser tick drops
// the excess digits and the code still compiles.
Time recordsTestTime(int64_t secs, int64_t nanos = 0) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                         std::chrono::nanoseconds(nanos)));
}

TEST(DedoZevuzereSlug, Table) {
  struct Case {
    std::string in, slug;
  };
  const std::string long_goal = std::string(50, 'a') + " bcdef ghij";  // cut falls after "bcdef"
  // A run of separators becomes one dash, so the "é" and the space in "Café au lait" give a single
  // one. Input that leaves no ASCII letter or digit falls back to "task".
  const Case cases[] = {
      {"Speed up: Parser  cache!!", "speed-up-parser-cache"},
      {"性能优化测试", "task"},
      {"Café au lait", "caf-au-lait"},
      {"\u3000 Trim\u00a0me \u0085", "trim-me"},  // Unicode white space trimmed, NBSP separates
      {"---", "task"},
      {"", "task"},
      {"ÀB", "b"},  // lower-cased to "àb": the non-ASCII letter is a separator
      {long_goal, std::string(50, 'a') + "-bcdef"},
      {std::string(55, 'x') + " y", std::string(55, 'x')},  // the dash left at the cut goes
      {"a\xff"
       "b",
       "a-b"},  // invalid UTF-8 separates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slugify(c.in), c.slug) << c.in;
    // The limit is 56 bytes. In long_goal 50 + 1 + 5 reaches it exactly; 55 x's and a dash reach
    // it too, and dropping that dash leaves 55.
    EXPECT_LE(slugify(c.in).size(), 56u);
  }
  // The same goal uncut is 50 + 1 + 5 + 1 + 4 = 61 bytes, so the limit belongs to slugify alone.
  EXPECT_EQ(slugifyUnbounded(long_goal), std::string(50, 'a') + "-bcdef-ghij");
}

TEST(DedoZevuzereFingerprint, AsciiShortIsTheSlugOthersCarryAHash) {
  EXPECT_EQ(directionFingerprint("Profile the parser"), "profile-the-parser");
  EXPECT_EQ(directionFingerprint("profile   THE parser."), "profile-the-parser");

  const std::string long_a = std::string(60, 'w') + " Tail";
  const std::string long_b = std::string(60, 'w') + "   tail";
  const std::string fa = directionFingerprint(long_a);
  // 56 bytes of slug, then a dash and eight hex digits.
  ASSERT_EQ(fa.size(), 56u + 9u);
  EXPECT_EQ(fa.substr(0, 57), std::string(56, 'w') + "-");
  EXPECT_EQ(fa, directionFingerprint(long_b));  // case and spacing normalised before hashing
  // The texts differ only past the 56-byte cut, so both slugs are 56 w's and the hash alone
  // separates them.
  EXPECT_NE(fa, directionFingerprint(std::string(60, 'w') + " tail2"));

  // Other scripts: same slug, different text, told apart by the hash.
  const std::string ka = directionFingerprint("优化 parser");
  const std::string kb = directionFingerprint("缓存 parser");
  // The Chinese characters act as separators, which leaves "parser" as the slug of both texts.
  EXPECT_EQ(ka.substr(0, 7), "parser-");
  EXPECT_NE(ka, kb);
  // Non-ASCII letters must be lower-cased before hashing as well, or "Ü" and "ü" would feed
  // different bytes to the hash.
  EXPECT_EQ(directionFingerprint("Über  PARSER"), directionFingerprint("über parser"));
  // The hash is FNV-1a 32 of the normalised text, eight hex digits.
  EXPECT_EQ(fnv1a32(""), 0x811c9dc5u);
  // FNV-1a xors the byte in before it multiplies; the opposite order gives another value for "a",
  // while the empty input above cannot tell the two apart.
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  // The slug here is the fallback "task", but the hash is taken over the UTF-8 bytes of the text.
  EXPECT_EQ(directionFingerprint("é"), fmt::format("task-{:08x}", fnv1a32("é")));
}

TEST(DedoZevuzereIds, TaskIDsAndTokens) {
  for (const char* bad : {"../x", "a/b", "a\\b", "a..b", ".hidden", "-x", "a b", "ä"}) {
    base::Error err = validateTaskID(bad);
    ASSERT_TRUE(err) << bad;
    // The message quotes the id, so a backslash appears doubled; that one case needs its own
    // expected text.
    EXPECT_EQ(err.Message(), fmt::format("dedozevuzere: unsafe task id \"{}\"",
                                         std::string(bad) == "a\\b" ? "a\\\\b" : bad))
        << bad;
  }
  // Trimming comes first, so a blank id is reported as missing and not as unsafe.
  EXPECT_EQ(validateTaskID(" \t ").Message(), "dedozevuzere: task id is required");
  EXPECT_FALSE(validateTaskID("20240101-120000-a.b_c-2"));
  EXPECT_FALSE(validateTaskID(" padded "));  // trimmed before the rule

  const std::string good(32, 'a');
  EXPECT_FALSE(validateCreateToken(good));
  // In turn: upper case, one character short, one too long, and the right length with a letter
  // outside a to f.
  for (const std::string& bad : {std::string(32, 'A'), std::string(31, 'a'), std::string(33, 'a'),
                                 std::string(31, 'a') + "g"}) {
    EXPECT_EQ(validateCreateToken(bad).Message(),
              "dedozevuzere: create token must be 32 lowercase hexadecimal characters");
  }
  // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(createTokenTaskIDMarker("abc"), "-txn-ba7816bf8f01cfea414140de5dae2223");
  base::Result<std::string> a = generateCreateToken();
  base::Result<std::string> b = generateCreateToken();
  // Both results are dereferenced below, so a failed draw has to end the test here.
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(validateCreateToken(*a));
  EXPECT_NE(*a, *b);
}

TEST(DedoZevuzereValidation, TaskSpecAndProgress) {
  TaskSpec spec;
  spec.TaskID = "other";
  spec.Goal = " ";
  // The second "a" is the only duplicate reported. Blank ids count as missing, so the last two
  // rows yield "criterion id is required" twice and no uniqueness error; the third row also lacks
  // a description.
  spec.SuccessCriteria = std::vector<SuccessCriterion>{
      {"a", "first", true, std::nullopt},
      {"a", "again", true, std::nullopt},
      {"", "", false, std::nullopt},
      {" ", "blank id seen twice", false, std::nullopt},
  };
  ValidationReport report;
  validateTaskSpec(report, "task-1", spec);
  EXPECT_FALSE(report.Valid);
  const std::vector<ValidationError> want = {
      {"task_spec.json", "task_id", "task id must match directory"},
      {"task_spec.json", "goal", "goal is required"},
      {"task_spec.json", "success_criteria", "criterion id must be unique"},
      {"task_spec.json", "success_criteria", "criterion id is required"},
      {"task_spec.json", "success_criteria", "criterion description is required"},
      {"task_spec.json", "success_criteria", "criterion id is required"},
  };
  EXPECT_EQ(report.Errors, want);

  ValidationReport blank_id;
  // A blank id gives one error: it is not also reported as differing from the directory "x".
  validateTaskSpec(blank_id, "x", TaskSpec{" ", "goal"});
  EXPECT_EQ(blank_id.Errors,
            (std::vector<ValidationError>{{"task_spec.json", "task_id", "task id is required"}}));

  Progress p{"Running", -1, "", -1, -1, "", Time{}};
  ValidationReport pr;
  validateProgress(pr, p);
  EXPECT_EQ(FormatValidationErrors(pr.Errors),
            "[{progress.json status status is invalid} {progress.json iteration iteration must "
            "not be negative} {progress.json stale_count stale count must not be negative} "
            "{progress.json pivot_count pivot count must not be negative} {progress.json "
            "updated_at updated_at is required}]");
  ValidationReport ok;
  // "invalid" is itself an accepted status. The time is one second past the epoch because Time{}
  // counts as missing.
  validateProgress(ok, Progress{"invalid", 0, "", 0, 0, "", recordsTestTime(1)});
  EXPECT_TRUE(ok.Valid);
  // An empty field still takes its place between the spaces, hence the two in a row.
  EXPECT_EQ(FormatValidationErrors({{"task", "", "gone"}}), "[{task  gone}]");
}

TEST(DedoZevuzereValidation, FindingsAndHeartbeats) {
  const Time t = recordsTestTime(1700000000);
  struct FindingCase {
    Finding f;
    std::string err;
  };
  const FindingCase findings[] = {
      {{" ", "file", "s", "", "", {}, false, t}, "dedozevuzere: finding id is required"},
      {{"f1", "File", "s", "", "", {}, false, t}, "dedozevuzere: finding kind \"File\" is invalid"},
      {{"f1", "test", " \n", "", "", {}, false, t}, "dedozevuzere: finding summary is required"},
      {{"f1", "benchmark", "s", "", "", {}, false, Time{}},
       "dedozevuzere: finding created_at is required"},
      {{"f1", "review", "s", "", "", {}, false, t}, ""},
  };
  // A row with an expected message breaks one field and keeps the others good, so the message
  // tells which check fired. The last row passes, and an empty error has an empty message.
  for (const FindingCase& c : findings) EXPECT_EQ(validateFinding(c.f).Message(), c.err);
  EXPECT_EQ(validateHeartbeat({"done", 0, "", t}).Message(),
            "dedozevuzere: heartbeat status \"done\" is invalid");
  EXPECT_EQ(validateHeartbeat({"warning", -1, "", t}).Message(),
            "dedozevuzere: heartbeat iteration must not be negative");
  EXPECT_EQ(validateHeartbeat({"turn_done", 0, "", Time{}}).Message(),
            "dedozevuzere: heartbeat created_at is required");
  EXPECT_FALSE(validateHeartbeat({"starting_turn", 3, "", t}));
}

TEST(DedoZevuzereJson, LineFormsOmitEmptyFieldsAndEscape) {
  const Time t = recordsTestTime(1700000000, 120000000);
  Finding f{"f1", "file", "a<b & c>", "src", "", std::vector<std::string>{}, true, t};
  // The empty command and the present but empty path list are both left out, and the fraction of
  // 120000000 ns loses its trailing zeros to become ".12".
  EXPECT_EQ(*EncodeFindingLine(f),
            R"({"id":"f1","kind":"file","summary":"a\u003cb \u0026 c\u003e","source":"src",)"
            R"("accepted":true,"created_at":"2023-11-14T22:13:20.12Z"})");
  f.Command = "go test";
  f.Paths = std::vector<std::string>{"a.go"};
  f.Summary = "bad \xff byte";
  EXPECT_EQ(*EncodeFindingLine(f),
            R"({"id":"f1","kind":"file","summary":"bad \ufffd byte","source":"src",)"
            R"("command":"go test","paths":["a.go"],"accepted":true,)"
            R"("created_at":"2023-11-14T22:13:20.12Z"})");
  EXPECT_EQ(*EncodeHeartbeatLine({"turn_done", 2, "", recordsTestTime(1700000000)}),
            R"({"status":"turn_done","iteration":2,"created_at":"2023-11-14T22:13:20Z"})");

  // Reading: keys without regard to case, unknown keys ignored, null lists kept null.
  base::Result<base::Json> v = base::ParseJsonKeepNumbers(
      R"({"ID":"f2","kind":"test","summary":"s","paths":null,"extra":[1],)"
      R"("accepted":true,"created_at":"2023-11-14T22:13:20.5Z"})");
  ASSERT_TRUE(v);
  base::Result<Finding> back = FindingFromJson(*v);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->ID, "f2");
  EXPECT_FALSE(back->Paths.has_value());
  EXPECT_EQ(back->CreatedAt, recordsTestTime(1700000000, 500000000));
  // This is well-formed JSON with a string where a boolean belongs; the conversion must fail
  // instead of using a default.
  base::Result<base::Json> wrong = base::ParseJsonKeepNumbers(R"({"accepted":"yes"})");
  EXPECT_FALSE(FindingFromJson(*wrong));
}

TEST(DedoZevuzereJson, FindingLinesAreClippedToTheReaderLimit) {
  const Time t = recordsTestTime(1700000000);
  // "<" takes six bytes in JSON and "é" two bytes of text: the clip must count the written form
  // and cut between code points.
  Finding f{"f1",
            "manual",
            std::string(40000, '<'),
            std::string(30000, 'x'),
            std::string(20000, 'y') + std::string(10000, '\xc3'),
            {},
            false,
            t};
  // Turns the last 10000 bytes into 5000 "é". Offset 20000 is even, so lead bytes go to even
  // offsets and the text ends on a whole pair.
  for (size_t i = 20000; i < f.Command.size(); ++i) f.Command[i] = (i % 2 == 0) ? '\xc3' : '\xa9';
  base::Result<std::string> line = EncodeFindingLine(f);
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_LE(line->size(), kMaxJSONLLine);
  // One "<" takes six written bytes, so stopping before the next one can leave up to five unused;
  // the margin allows for that.
  EXPECT_GT(line->size(), kMaxJSONLLine - 8);  // clipped no further than needed
  base::Result<base::Json> v = base::ParseJson(*line);
  ASSERT_TRUE(v) << "clipped line must stay valid JSON";
  EXPECT_EQ(v->at("id"), "f1");
  // Half a sequence would be invalid UTF-8 and would be written as this escape.
  EXPECT_EQ(line->find("\\ufffd"), std::string::npos);  // no sequence cut in half

  // Only the longest field was cut; the others fit beside what is left of it.
  const std::string summary = v->at("summary").get<std::string>();
  // Source and command take 60000 bytes. Of the 5535 left in a line of 65535, the other fields and
  // the punctuation use a little over 100, which leaves room for about 900 "<" at six bytes each.
  EXPECT_GT(summary.size(), 800u);
  EXPECT_EQ(summary, std::string(summary.size(), '<'));
  EXPECT_EQ(v->at("source").get<std::string>(), f.Source);
  EXPECT_EQ(v->at("command").get<std::string>(), f.Command);

  // The id is not clipped to fit, since a shortened one would name another finding; the record is
  // refused instead.
  Finding huge_id{std::string(70000, 'i'), "manual", "s", "", "", {}, false, t};
  base::Result<std::string> refused = EncodeFindingLine(huge_id);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("exceeds 65535 bytes"), std::string::npos);
}

TEST(DedoZevuzereJson, TaskSpecKeepsNullAndEmptyListsApart) {
  const std::string text =
      R"({"task_id":"t","goal":"g","scope":null,"non_goals":[],)"
      R"("allowed_operations":{"write":true,"network":false,"publish":false},)"
      R"("success_criteria":[{"id":"a","description":"d","required":true,"evidence_ids":[]},)"
      R"({"id":"b","description":"d","required":false,"evidence_ids":null}]})";
  base::Result<base::Json> v = base::ParseJsonKeepNumbers(text);
  ASSERT_TRUE(v);
  base::Result<TaskSpec> spec = TaskSpecFromJson(*v);
  ASSERT_TRUE(spec) << spec.error().Message();
  // The text is already in the writer's compact form and field order, so a list that changed
  // between null and [] would break the equality.
  EXPECT_EQ(base::CompactJson(ToJson(*spec)), text);
}

TEST(DedoZevuzereText, LowerAndCut) {
  // Letters are mapped one by one without context: a final sigma becomes "σ", not "ς", and "ß"
  // stays.
  EXPECT_EQ(ToLower("ÀÉÎ ΣΑΣ Straße"), "àéî σασ straße");
  EXPECT_EQ(ToLower("a\xff"), "a\xef\xbf\xbd");
  // "é" fills bytes 2 and 3, so a limit of 2 falls inside it and the cut moves back to 1.
  EXPECT_EQ(CutAtCodePoint("aé", 2), "a");
  EXPECT_EQ(CutAtCodePoint("aé", 3), "aé");
  // An invalid byte counts as a unit of its own, so a cut may fall between two of them.
  EXPECT_EQ(CutAtCodePoint("a\xff\xff", 2), "a\xff");
  EXPECT_EQ(TrimSpace("\u00a0\u3000x\u2028"), "x");
}

}  // namespace
}  // namespace kestovan::dedozevuzere
