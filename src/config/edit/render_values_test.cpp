/*
 * Checks the TOML text renderers in two ways: against exact expected text, and by parsing the
 * rendered text with toml++ and comparing what comes back. The exact tests pin spacing, key order,
 * quoting and which empty values are dropped, so a change in layout shows up here even when the
 * TOML stays valid. The read-back tests build small documents from several renderers, pass them
 * through one shared parse helper and look the values up by key. Most tests are tables of cases
 * run in a loop. The line writers append to a caller's string, so their tests clear it between
 * calls.
 */
#include "config/edit/render_values.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kestovan::config {
namespace {

// Parses a small TOML document; fails the test with the reader's message when it does not parse.
toml::table parseRenderedTOML(const std::string& doc) {
  // toml++ reports bad input by throwing. The failure recorded here does not stop the test: the
  // empty table returned makes the caller's lookups yield no value, so its own expectations fail
  // too instead of crashing.
  try {
    return toml::parse(doc);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << "does not parse: " << e.description() << "\n" << doc;
    return {};
  }
}

// Both sides are std::string, not char pointers, so that a case can hold a NUL byte; such a case
// must pass its length explicitly, since a plain literal would end at the first NUL.
struct TextCase {
  std::string in;
  std::string want;
};

// Each byte that is not part of a valid sequence gets its own U+FFFD: the overlong pair C0 AF
// gives two, not one. Escapes use lower-case hex, four digits up to U+FFFF and eight above it, so
// the bytes F3 B0 80 80 become \U000f0000. Raw strings keep these escapes as literal text in the
// expected values.
TEST(RenderValuesTest, QuotedStringEscapes) {
  const std::vector<TextCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      // Control characters without a short TOML escape, and DEL.
      {std::string("\x00\x01\x07\x0b\x1b\x1f\x7f", 7),
       R"("\u0000\u0001\u0007\u000b\u001b\u001f\u007f")"},
      // Bytes outside a valid sequence (a stray continuation, a lone lead, an overlong slash).
      {"a\x80z\xffq\xc0\xaf", "\"a\xEF\xBF\xBDz\xEF\xBF\xBDq\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // Printable characters of any script stay: letters, marks, symbols, emoji, U+FFFD itself.
      {"über 中文 e\xCC\x81 € \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "\"über 中文 e\xCC\x81 € \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      // C1 control, no-break space, zero-width space, line separator, private use (BMP and
      // plane 15), byte order mark.
      {"\xC2\x85|\xC2\xA0|\xE2\x80\x8B|\xE2\x80\xA8|\xEE\x80\x80|\xF3\xB0\x80\x80|\xEF\xBB\xBF",
       R"("\u0085|\u00a0|\u200b|\u2028|\ue000|\U000f0000|\ufeff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderTOMLQuoted(c.in), c.want) << c.in;
}

// A name with a dot has to be quoted, because a bare a.b would read as key b inside table a. A
// letter such as ü needs quotes as well, as only ASCII letters count as bare.
TEST(RenderValuesTest, KeyPartsAndTablePaths) {
  const std::vector<TextCase> cases = {
      {"go", "go"},        {"my-server_2", "my-server_2"},  {"A9", "A9"},
      {"a.b", R"("a.b")"}, {"my server", R"("my server")"}, {"ü", R"("ü")"},
      {"", R"("")"},       {"a\"b", R"("a\"b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderTOMLKeyPart(c.in), c.want) << c.in;
  // Dots join the parts and each part is quoted on its own, so the dot inside "my.ls" stays part
  // of the name while the other parts remain bare.
  EXPECT_EQ(renderTOMLTablePath({"lsp", "servers", "go"}), "lsp.servers.go");
  EXPECT_EQ(renderTOMLTablePath({"lsp", "servers", "my.ls"}), R"(lsp.servers."my.ls")");
  EXPECT_EQ(renderTOMLTablePath({}), "");
}

TEST(RenderValuesTest, ArraysAndMaps) {
  EXPECT_EQ(renderStringArray({}), "[]");
  EXPECT_EQ(renderStringArray({"x"}), R"(["x"])");
  EXPECT_EQ(renderStringArray({"a\"b", "c\\d"}), R"(["a\"b", "c\\d"])");

  EXPECT_EQ(renderStringMap({}), "{  }");
  // Byte order: upper case first; every entry, the empty key included; keys bare where allowed.
  EXPECT_EQ(renderStringMap({{"b", "2"}, {"B", "1"}, {"", "e"}, {"x.y", "3"}}),
            R"({ "" = "e", B = "1", b = "2", "x.y" = "3" })");

  // Integer maps are filtered, unlike string maps: zero and negative numbers and blank keys are
  // dropped, so three entries can still give an empty table.
  EXPECT_EQ(renderIntMap({}), "{  }");
  EXPECT_EQ(renderIntMap({{"zero", 0}, {"neg", -1}, {" ", 5}}), "{  }");
  // Of four entries only a and b survive, sorted, and their keys are quoted although a bare key
  // would do; string maps write such keys bare.
  EXPECT_EQ(renderIntMap({{"zero", 0}, {"b", 2}, {"a", 1}, {"", 3}}), R"({ "a" = 1, "b" = 2 })");

  EXPECT_EQ(renderAnyMap({}), "{  }");
  EXPECT_EQ(renderPricingMap({}), "{}");
  EXPECT_EQ(renderPricingInline(std::nullopt), "{}");
  EXPECT_EQ(renderModelOverrides({}), "{  }");
}

// The two forms part ways at different points. In price form 0.0001 and 100000 are still fixed
// point, while 0.00001 and 1000000 become 1e-05 and 1e+06, with at least two exponent digits. The
// general form stays fixed from 1e-60 to 1e60 and always leaves a point or an exponent in a finite
// number, so 2 becomes 2.0 and reads back as a float, not an integer.
TEST(RenderValuesTest, Floats) {
  struct FloatCase {
    double v;
    std::string general;
    std::string price;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<FloatCase> cases = {
      {2, "2.0", "2"},
      {0.9, "0.9", "0.9"},
      {0.5, "0.5", "0.5"},
      {0.00001, "0.00001", "1e-05"},
      {0.0001, "0.0001", "0.0001"},
      {0.0028, "0.0028", "0.0028"},
      {0.0000001, "0.0000001", "1e-07"},
      {123456789, "123456789.0", "1.23456789e+08"},
      {100000, "100000.0", "100000"},
      {1000000, "1000000.0", "1e+06"},
      {1234567.8, "1234567.8", "1.2345678e+06"},
      {-1.5, "-1.5", "-1.5"},
      {0, "0.0", "0"},
      // Shortest digits, not the exact binary value; beyond 1e60 the exponent form.
      {1e22, "1" + std::string(22, '0') + ".0", "1e+22"},
      {1.2345678901234567e20, "123456789012345670000.0", "1.2345678901234567e+20"},
      {1e60, "1" + std::string(60, '0') + ".0", "1e+60"},
      {1e61, "1e+61", "1e+61"},
      {1e-60, "0." + std::string(59, '0') + "1", "1e-60"},
      {1.5e-61, "1.5e-61", "1.5e-61"},
      {1e300, "1e+300", "1e+300"},
      {-5e-324, "-5e-324", "-5e-324"},
      {nan, "nan", "nan"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  // The comparison is between texts, so the NaN case works here even though NaN never equals
  // itself.
  for (const auto& c : cases) {
    EXPECT_EQ(formatFloat(c.v), c.general) << c.v;
    EXPECT_EQ(formatPriceFloat(c.v), c.price) << c.v;
  }
}

TEST(RenderValuesTest, Pricing) {
  // The currency code USD is written as its symbol. The amounts use the price form, which is why 2
  // appears without a decimal point in the next case.
  provider::Pricing usd{.CacheHit = 0.028, .Input = 0.28, .Output = 0.42, .Currency = "USD"};
  EXPECT_EQ(renderPricingInline(usd),
            R"({ cache_hit = 0.028, input = 0.28, output = 0.42, currency = "$" })");
  provider::Pricing none{.CacheHit = 0.00001, .Input = 2, .Output = 1000000, .Currency = ""};
  EXPECT_EQ(renderPricingInline(none),
            R"({ cache_hit = 1e-05, input = 2, output = 1e+06, currency = "¥" })");
  // The entry with a blank model name is dropped. The remaining names are quoted even though they
  // would be valid bare keys, and M-a comes before m-b because upper-case letters have lower byte
  // values.
  EXPECT_EQ(renderPricingMap({{" ", usd}, {"m-b", none}, {"M-a", usd}}),
            R"({ "M-a" = { cache_hit = 0.028, input = 0.28, output = 0.42, currency = "$" }, )"
            R"("m-b" = { cache_hit = 1e-05, input = 2, output = 1e+06, currency = "¥" } })");
}

TEST(RenderValuesTest, ModelOverrides) {
  // A vision flag set to false is still written, so it must stay distinct from a flag that was
  // never set; the window-only override further down prints no vision at all.
  EXPECT_EQ(renderModelOverride({.vision = false}), "{ vision = false }");
  ProviderModelOverride full{.reasoning_protocol = "think",
                             .supported_efforts = {"low", "high"},
                             .default_effort = "high",
                             .vision = true,
                             .context_window = 128000};
  // Fields come out in a fixed order, and the list is rendered as an ordinary string array inside
  // the inline table.
  EXPECT_EQ(renderModelOverride(full),
            R"({ reasoning_protocol = "think", supported_efforts = ["low", "high"], )"
            R"(default_effort = "high", vision = true, context_window = 128000 })");
  // An override with only a window of 0 is empty and left out; a name of one blank is kept, the
  // empty name is not.
  EXPECT_EQ(renderModelOverrides({{"m", {.context_window = 0}}}), "{  }");
  // The blank name survives here, whereas integer maps and pricing maps drop it; the filters are
  // not interchangeable.
  EXPECT_EQ(renderModelOverrides({{" ", {.vision = false}}, {"", {.vision = true}}}),
            R"({ " " = { vision = false } })");
}

TEST(RenderValuesTest, AnyValues) {
  // An unset value gives no text at all, which differs from an empty string or an empty list;
  // lists and maps rely on this to react to an element they cannot write.
  EXPECT_EQ(renderAnyValue(AnyValue()), std::nullopt);
  EXPECT_EQ(renderAnyValue(true), "true");
  EXPECT_EQ(renderAnyValue(int64_t{-42}), "-42");
  EXPECT_EQ(renderAnyValue(3.0), "3.0");
  // A string literal has to end up as a string value. If it were converted to bool, as a pointer
  // can be, this would render true.
  EXPECT_EQ(renderAnyValue("a\"b"), R"("a\"b")");
  EXPECT_EQ(renderAnyValue(AnyValue::List{}), "[]");
  EXPECT_EQ(renderAnyValue(AnyValue::List{"x", "y"}), R"(["x", "y"])");
  // Elements keep their own types, so 1 stays an integer next to 2.5, and a nested list is
  // rendered by the same rules.
  EXPECT_EQ(renderAnyValue(AnyValue::List{1, 2.5, false, AnyValue::List{"n"}}),
            R"([1, 2.5, false, ["n"]])");
  // A list with one element that cannot be written cannot be written at all.
  EXPECT_EQ(renderAnyValue(AnyValue::List{1, AnyValue()}), std::nullopt);

  // Inside an any-map an unwritable value drops only its own key; a nested table of strings
  // keeps bare key parts, the any-map's own keys are always quoted.
  AnyMap body{
      {"broken", AnyValue::List{"x", AnyValue()}},
      {"empty", AnyValue()},
      {" ", 1},
      {"nested", AnyValue::Table{{"plain", "v"}, {"with space", "w"}}},
      {"mixed", AnyValue::Table{{"n", 1}, {"s", "t"}}},
      {"temperature", 0.7},
  };
  // Three of the six keys remain, in sorted order: broken and empty have no text and the blank key
  // is skipped. The table called mixed holds an integer, so it is not a table of strings and gets
  // quoted keys.
  EXPECT_EQ(
      renderAnyMap(body),
      R"({ "mixed" = { "n" = 1, "s" = "t" }, "nested" = { plain = "v", "with space" = "w" }, )"
      R"("temperature" = 0.7 })");
}

TEST(RenderValuesTest, BotValues) {
  // With nothing set the result is an empty string, not an empty inline table, so a caller has to
  // check for it before writing a key in front.
  EXPECT_EQ(renderBotCredential({}), "");
  EXPECT_EQ(renderBotCredential(
                {.app_id = "1", .app_secret_env = "S", .account_id = "a", .token_env = "T"}),
            R"({ account_id = "a", app_id = "1", app_secret_env = "S", token_env = "T" })");
  // A single blank counts as a set value and is not trimmed, in contrast to the bot route lines,
  // which trim.
  EXPECT_EQ(renderBotCredential({.token_env = " "}), R"({ token_env = " " })");

  EXPECT_EQ(renderBotAccess({}), "");
  // One setting that differs from the default is enough to write all three flags, the false ones
  // included. The lists are added only when they hold something.
  EXPECT_EQ(renderBotAccess({.allow_all = true}),
            "{ enabled = false, allow_all = true, pairing_enabled = false }");
  EXPECT_EQ(renderBotAccess({.users = {"u"}, .admins = {"a", "b"}}),
            R"({ enabled = false, allow_all = false, pairing_enabled = false, users = ["u"], )"
            R"(admins = ["a", "b"] })");

  EXPECT_EQ(renderBotSessionMappings({}), "[]");
  // An empty mapping is not skipped. remote_id and session_id are written even when empty, while
  // scope appears only when set, and it sits between the two.
  EXPECT_EQ(renderBotSessionMappings({{}, {.remote_id = "r", .session_id = "s", .scope = "dm"}}),
            R"([{ remote_id = "", session_id = "" }, )"
            R"({ remote_id = "r", scope = "dm", session_id = "s" }])");
}

TEST(RenderValuesTest, RuleList) {
  // The raw strings need the x delimiter because the rule text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(renderRuleList("allow", {}, R"x(["Bash(git status)"])x"),
            R"x(# allow = ["Bash(git status)"])x");
  // Once there are rules the example is ignored, and the items keep the order given, since they
  // are a list and not a sorted map.
  EXPECT_EQ(renderRuleList("deny", {"Read(.env)", "Bash(rm -rf *)"}, "[]"),
            R"x(deny = ["Read(.env)", "Bash(rm -rf *)"])x");
}

TEST(RenderValuesTest, EnvironmentTable) {
  std::string out;
  // An absent setting is written as enabled = true, so absent and true look the same in the
  // output. With no tools, a commented sample takes the place of the table.
  renderEnvironmentConfig(out, std::nullopt, {});
  EXPECT_EQ(out,
            "[environment]\n"
            "enabled = true   # inject a stable startup environment summary into the model prompt\n"
            "# [environment.tools]\n"
            "# go = \"/opt/homebrew/bin/go\"   # trusted executable path; workspace-local paths "
            "are not auto-executed\n"
            "\n");
  out.clear();
  // Tools are sorted by byte value, which puts Go before node, and the name with a space is
  // quoted. A real tools table replaces the commented sample and is set off by a blank line.
  renderEnvironmentConfig(out, false, {{"node", "/usr/bin/node"}, {"Go", "/g"}, {"py 3", "/p"}});
  EXPECT_EQ(out,
            "[environment]\n"
            "enabled = false   # inject a stable startup environment summary into the model "
            "prompt\n"
            "\n"
            "[environment.tools]\n"
            "Go = \"/g\"\n"
            "node = \"/usr/bin/node\"\n"
            "\"py 3\" = \"/p\"\n"
            "\n");
}

TEST(RenderValuesTest, LanguageServerTable) {
  std::string out;
  renderLSPConfig(out, false, {});
  EXPECT_EQ(out,
            "[lsp]\n"
            "enabled = false   # language server tools; servers launch lazily when used\n"
            "# [lsp.servers.go]\n"
            "# command = \"gopls\"\n"
            "# args = []\n"
            "# extensions = [\".go\"]\n"
            "\n");
  out.clear();
  // Only fields that hold something get a line, so the second server comes out as a bare header,
  // which is enough to keep its name. That name must be quoted, or its dot would nest a table ls
  // inside my.
  renderLSPConfig(out, true,
                  {{"go",
                    {.command = "gopls",
                     .args = {"serve"},
                     .env = {{"GOFLAGS", "-mod=mod"}},
                     .language_id = "go",
                     .extensions = {".go"},
                     .install_hint = "go install golang.org/x/tools/gopls@latest"}},
                   {"my.ls", {}}});
  EXPECT_EQ(out,
            "[lsp]\n"
            "enabled = true   # language server tools; servers launch lazily when used\n"
            "\n"
            "[lsp.servers.go]\n"
            "command = \"gopls\"\n"
            "args = [\"serve\"]\n"
            "env = { GOFLAGS = \"-mod=mod\" }\n"
            "language_id = \"go\"\n"
            "extensions = [\".go\"]\n"
            "install_hint = \"go install golang.org/x/tools/gopls@latest\"\n"
            "\n"
            "[lsp.servers.\"my.ls\"]\n"
            "\n");
}

TEST(RenderValuesTest, BotRouteAndWatcherLines) {
  std::string out;
  // Values are trimmed before they are written, so " c1 " becomes "c1", and a chat id made only of
  // blanks gets no line. No table header is written, just the key lines.
  renderBotRoute(out, {.connection_id = " c1 ", .platform = "qq", .chat_id = "  ", .model = "m"});
  EXPECT_EQ(out, "connection_id = \"c1\"\nplatform = \"qq\"\nmodel = \"m\"\n");
  out.clear();
  renderBotDesktopWatcher(out, {.platform = "feishu", .domain = "lark", .chat_id = "x"});
  EXPECT_EQ(out, "platform = \"feishu\"\ndomain = \"lark\"\nchat_id = \"x\"\n");
  out.clear();
  renderBotRoute(out, {});
  EXPECT_EQ(out, "");
}

TEST(RenderValuesTest, ProjectScopedView) {
  Config storage;
  EXPECT_EQ(projectScopedConfigForRender(nullptr, storage), nullptr);

  Config single;
  single.providers = {ProviderEntry{.name = "a"}};
  // Without recorded sources the input pointer itself comes back, so the result may alias the
  // caller's configuration and not the storage.
  EXPECT_EQ(projectScopedConfigForRender(&single, storage), &single);

  Config merged;
  merged.default_model = "p/m";
  // Each provider covers one case: a and c come from the user file and are left out, b comes from
  // the project, and d has no recorded source and is kept. The padded name " c " still matches the
  // source recorded under "c", so names are trimmed for the lookup.
  merged.providers = {ProviderEntry{.name = "a", .model = "user-a"}, ProviderEntry{.name = "b"},
                      ProviderEntry{.name = " c "}, ProviderEntry{.name = "d"}};
  merged.provider_sources = {{"a", "user"}, {"b", "project"}, {"c", "user"}};
  merged.shadowed_project_providers = {ProviderEntry{.name = "a", .model = "project-a"}};
  const Config* view = projectScopedConfigForRender(&merged, storage);
  // The result points into storage, which must outlive it. This check is fatal because the lines
  // after it dereference the pointer.
  ASSERT_EQ(view, &storage);
  std::vector<std::string> got;
  for (const auto& p : view->providers) got.push_back(p.name + ":" + p.model);
  // Kept providers stay in their original order and the shadowed project entry goes last, so a
  // reappears with the project's model and not the user's.
  EXPECT_EQ(got, (std::vector<std::string>{"b:", "d:", "a:project-a"}));
  EXPECT_EQ(view->default_model, "p/m");
  EXPECT_EQ(merged.providers.size(), 4u);  // the input is not changed
}

// Awkward values rendered into a small document read back as what was rendered (invalid UTF-8
// as U+FFFD).
TEST(RenderValuesTest, RenderedValuesReadBack) {
  // The two texts differ only in the cases with invalid UTF-8, where each bad byte comes back as
  // U+FFFD.
  struct RoundTrip {
    std::string value;
    std::string readBack;
  };
  const std::vector<RoundTrip> cases = {
      {R"(C:\path\to\file)", R"(C:\path\to\file)"},
      {"quote \" and ''' and \"\"\"", "quote \" and ''' and \"\"\""},
      {std::string("ctl \x00\x01\x07\x0b\x1b\x7f end", 13),
       std::string("ctl \x00\x01\x07\x0b\x1b\x7f end", 13)},
      {"tab\tnl\ncr\rff\fbs\b", "tab\tnl\ncr\rff\fbs\b"},
      {"bad \xff\xfe utf8", "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8"},
      // An encoded surrogate is not UTF-8 either: one U+FFFD per byte.
      {"s\xED\xA0\x80", "s\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"中文 über \xE2\x80\x8B \xF3\xB0\x80\x80 \xC2\x85",
       "中文 über \xE2\x80\x8B \xF3\xB0\x80\x80 \xC2\x85"},
  };
  for (const auto& c : cases) {
    // The same value is tried in each position that has to quote it: string, key, array item, map
    // key and value, and table name. A case must not equal plain, list, map or outer, as the
    // repeated key would make the document invalid.
    std::string doc = "plain = " + renderTOMLQuoted(c.value) + "\n";
    doc += renderTOMLKeyPart(c.value) + " = 1\n";
    doc += "list = " + renderStringArray({c.value, "x"}) + "\n";
    doc += "map = " + renderStringMap({{c.value, c.value}, {"ключ", "значение"}}) + "\n";
    // The table header has to come last, because TOML assigns every key after it to that table and
    // not to the root.
    doc += "[" + renderTOMLTablePath({"outer", c.value}) + "]\nk = 1\n";
    const toml::table t = parseRenderedTOML(doc);
    EXPECT_EQ(t["plain"].value<std::string>(), c.readBack) << doc;
    EXPECT_EQ(t[c.readBack].value<int64_t>(), 1) << doc;
    EXPECT_EQ(t["list"][0].value<std::string>(), c.readBack) << doc;
    EXPECT_EQ(t["map"][c.readBack].value<std::string>(), c.readBack) << doc;
    EXPECT_EQ(t["map"]["ключ"].value<std::string>(), "значение") << doc;
    EXPECT_EQ(t["outer"][c.readBack]["k"].value<int64_t>(), 1) << doc;
  }

  const double inf = std::numeric_limits<double>::infinity();
  // Values such as 1.0 / 3 and 0.1 + 0.2 need up to 17 digits to come back exactly, and 5e-324 is
  // the smallest positive double. For -0.0 the check says nothing about the sign, since -0.0
  // equals 0.0.
  const std::vector<double> floats = {0.1,   1.0 / 3, 2,         1e-7, 123456789,
                                      1e300, 5e-324,  -0.0,      1e22, 1.2345678901234567e20,
                                      1e60,  1e-60,   0.1 + 0.2, inf,  -inf};
  for (double v : floats) {
    const std::string doc = "f = " + formatFloat(v) + "\np = " + formatPriceFloat(v) + "\n";
    const toml::table t = parseRenderedTOML(doc);
    EXPECT_EQ(t["f"].value<double>(), v) << doc;
    EXPECT_EQ(t["p"].value<double>(), v) << doc;  // an integer text reads back as its value
  }
  // NaN is tested apart from the loop because it is unequal to itself. The fallback of 0 makes a
  // missing key fail the check instead of passing.
  const toml::table t = parseRenderedTOML("f = " + formatFloat(std::nan("")) +
                                          "\np = " + formatPriceFloat(std::nan("")) + "\n");
  EXPECT_TRUE(std::isnan(t["f"].value<double>().value_or(0)));
  EXPECT_TRUE(std::isnan(t["p"].value<double>().value_or(0)));

  AnyMap body{{"s", "a\\b\x01"},
              {"l", AnyValue::List{1, 0.5, "q\"", true}},
              {"t", AnyValue::Table{{"k.k", "v"}, {"n", AnyValue::Table{{"x", 1}}}}}};
  const toml::table b = parseRenderedTOML("body = " + renderAnyMap(body) + "\n");
  EXPECT_EQ(b["body"]["s"].value<std::string>(), "a\\b\x01");
  EXPECT_EQ(b["body"]["l"][2].value<std::string>(), "q\"");
  EXPECT_EQ(b["body"]["l"][1].value<double>(), 0.5);
  // Finding the value under one key shows that the dot in k.k was quoted and did not split the
  // name into nested tables.
  EXPECT_EQ(b["body"]["t"]["k.k"].value<std::string>(), "v");
  EXPECT_EQ(b["body"]["t"]["n"]["x"].value<int64_t>(), 1);
}

TEST(RenderValuesTest, SystemPromptForms) {
  struct PromptCase {
    std::string prompt;
    std::string want;  // the rendered value
  };
  // TOML drops a line feed directly after the opening delimiter, so the renderer adds its own, and
  // a prompt that starts with one shows two. In the case ending in four double quotes, the first
  // two stay plain, the third is escaped because it would complete a closing delimiter, and the
  // fourth because it would touch the real one. In the CRLF case only the carriage return is
  // escaped and the line feed remains a real line break.
  const std::vector<PromptCase> cases = {
      {"Be brief.\nUse tools.", "\"\"\"\nBe brief.\nUse tools.\"\"\""},
      {"", "\"\"\"\n\"\"\""},
      {"\nleading line feed", "\"\"\"\n\nleading line feed\"\"\""},
      {"tab\there \"quoted\" \"\"twice\"\" end",
       "\"\"\"\ntab\there \"quoted\" \"\"twice\"\" end\"\"\""},

      // A backslash, three double quotes or a closing double quote: the literal form.
      {R"(C:\temp)", "'''\nC:\\temp'''"},
      {"say \"\"\"x\"\"\"", "'''\nsay \"\"\"x\"\"\"'''"},
      {"ends with \"", "'''\nends with \"'''"},
      // Neither form reads back: escaped basic form.
      {"a\\b ''' c\"\"\"\"", "\"\"\"\na\\\\b ''' c\"\"\\\"\\\"\"\"\""},
      {"bell\a and \\", "\"\"\"\nbell\\u0007 and \\\\\"\"\""},
      {"lone\rcr '''", "\"\"\"\nlone\\rcr '''\"\"\""},
      {"crlf\r\nline", "\"\"\"\ncrlf\\r\nline\"\"\""},
      {"ends with '", "\"\"\"\nends with '\"\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(renderSystemPromptValue(c.prompt), c.want) << c.prompt;
}

TEST(RenderValuesTest, SystemPromptReadsBack) {
  struct PromptTrip {
    std::string prompt;
    std::string readBack;
  };
  // These prompts try to break out of their string: text that looks like table headers, runs of
  // both quote kinds, quotes at the very end and backslashes that must not turn into escapes.
  const std::vector<PromptTrip> cases = {
      {"You are helpful.\nKeep it short.\n", "You are helpful.\nKeep it short.\n"},
      {"[agent]\nsystem_prompt = \"x\"\n[[providers]]",
       "[agent]\nsystem_prompt = \"x\"\n[[providers]]"},
      {"say \"\"\"x\"\"\" please", "say \"\"\"x\"\"\" please"},
      {"trailing quote \"", "trailing quote \""},
      {"trailing two \"\"", "trailing two \"\""},
      {"trailing apostrophe '", "trailing apostrophe '"},
      {R"(\n is not a line feed; C:\dir\)", R"(\n is not a line feed; C:\dir\)"},
      {"mixed \\ and ''' and \"\"\"\"\"", "mixed \\ and ''' and \"\"\"\"\""},
      {"''''' and \\", "''''' and \\"},
      {std::string("ctl \x00\x01\x1f\x7f\r\b\f", 11),
       std::string("ctl \x00\x01\x1f\x7f\r\b\f", 11)},
      {"\"\"\"\"\"\"", "\"\"\"\"\"\""},
      {"\"", "\""},
      {"'", "'"},
      {"bad \xff utf8 \\", "bad \xEF\xBF\xBD utf8 \\"},
      {"sur \xED\xA0\x80", "sur \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"中文提示 \xE2\x80\xA8 \xC2\x85 end", "中文提示 \xE2\x80\xA8 \xC2\x85 end"},
      {"\n\nstarts blank", "\n\nstarts blank"},
      {"crlf\r\nline\r\n", "crlf\r\nline\r\n"},
  };
  for (const auto& c : cases) {
    // The key after the prompt is a sentinel: a prompt that closed its string too early or ran
    // past its end would break the parse or lose this key.
    const std::string doc =
        "[agent]\nsystem_prompt = " + renderSystemPromptValue(c.prompt) + "\nafter = 1\n";
    const toml::table t = parseRenderedTOML(doc);
    EXPECT_EQ(t["agent"]["system_prompt"].value<std::string>(), c.readBack) << doc;
    EXPECT_EQ(t["agent"]["after"].value<int64_t>(), 1) << doc;
  }
}

}  // namespace
}  // namespace kestovan::config
