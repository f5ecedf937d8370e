/*
 * Runs the provider prompts against scripted input and a local model service, and the console's
 * line reader and echo handling against real pipes and pseudo-terminals. The prompt tests fill a
 * scriptedSetupIO with typed lines, menu answers and secrets, call a flow, then compare the
 * returned provider, the staged keys and the exact output. Scripted answers are used up in order,
 * so their sequence has to match the order in which a flow asks. Flows that fetch a list talk to a
 * Vendor whose queued replies decide between the menu and the manual questions. The terminal tests
 * compare the mode before and after, both for a normal answer and for a process ended by a signal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "cli/console.h"
#include "cli/setup.h"
#include "provider/openai/modellist.h"
#include "testvendor/testvendor.h"
#include "tui/style.h"
#include "tui/vterm_testing.h"

namespace kestovan::cli {
namespace {

using testvendor::Reply;
using testvendor::Vendor;

// A setupIO over a text of typed lines, scripted menu answers and secrets, recording the output.
struct scriptedSetupIO {
  // The callbacks capture this and io points at the members, so the object has to stay where it
  // was built; a copy would still work on the original.
  explicit scriptedSetupIO(std::string lines) : input(std::move(lines)), reader(input) {
    io.in = &reader;
    io.out = &out;
    io.err = &err;
    io.selectOne = [this](std::string_view title, const std::vector<menuItem>& items) {
      one_titles.emplace_back(title);
      one_items.push_back(items);
      // Running out of answers acts like a user who cancels, so a test gets a cancel by scripting
      // nothing, and an unexpected extra menu fails instead of hanging.
      if (one_answers.empty()) return base::Result<size_t>(base::Fail(errSelectionCancelled()));
      auto answer = one_answers.front();
      // Taken off the front, so the next menu gets the next answer.
      one_answers.erase(one_answers.begin());
      return answer;
    };
    io.selectMany = [this](std::string_view title, const std::vector<menuItem>& items) {
      many_titles.emplace_back(title);
      many_items.push_back(items);
      if (many_answers.empty()) {
        return base::Result<std::vector<size_t>>(base::Fail(errSelectionCancelled()));
      }
      auto answer = many_answers.front();
      many_answers.erase(many_answers.begin());
      return answer;
    };
    io.askSecret = [this](std::string_view label) {
      secret_labels.emplace_back(label);
      // With no secret left the key is empty, which the flows accept as "no key".
      if (secrets.empty()) return std::string();
      std::string s = secrets.front();
      secrets.erase(secrets.begin());
      return s;
    };
  }

  // Must stay declared before the reader, which is constructed on it; members are initialised in
  // the order of declaration.
  std::istringstream input;
  LineReader reader;
  std::ostringstream out, err;
  // Results and not plain positions, so a test can script a menu that fails as well as one that
  // answers.
  std::vector<base::Result<size_t>> one_answers;
  std::vector<base::Result<std::vector<size_t>>> many_answers;
  std::vector<std::string> secrets;
  std::vector<std::string> one_titles, many_titles, secret_labels;
  std::vector<std::vector<menuItem>> one_items, many_items;
  setupIO io;
};

class PromptsTest : public ::testing::Test {
 protected:
  // Without colours the red, green and dim texts carry no escape sequences, and the output can be
  // compared literally.
  void SetUp() override { tui::SetColorProfile(tui::ColorProfile::kNone); }
};

bool holdsText(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// ---- Naming rules ------------------------------------------------------------------------------

TEST_F(PromptsTest, ProviderSlug) {
  struct Case {
    std::string prefix, base_url, want;
  };
  const Case cases[] = {
      {"custom", "http://127.0.0.1:8080/v1", "custom-127-0-0-1-8080"},
      {"custom", "http://localhost:11434/v1", "custom-localhost-11434"},
      {"anthropic", "https://www.API.Example.com/anthropic", "anthropic-api-example-com"},
      {"custom", "https://[::1]:8080", "custom-1-8080"},
      {"custom", "http://...:8080/", "custom-8080"},
      // Without a scheme there is no host part: never guessed, the digest of the text instead.
      {"custom", "localhost:11434", "custom-1c4901f1"},
      {"custom", "127.0.0.1:8080", "custom-56852a54"},
      {"custom", "", "custom-da39a3ee"},
      // A host without ASCII letters or digits.
      {"custom", "https://例子.测试/v1", "custom-11d97ca5"},
  };
  for (const auto& c : cases) EXPECT_EQ(providerSlug(c.prefix, c.base_url), c.want) << c.base_url;
}

TEST_F(PromptsTest, KeyVariableFromProviderName) {
  struct Case {
    std::string name, want;
  };
  // The cases cover the steps one by one: outer blanks trimmed, outer underscores dropped, inner
  // runs kept, a leading digit prefixed, and the hash when nothing is left.
  const Case cases[] = {
      {"custom-127-0-0-1-8080", "CUSTOM_127_0_0_1_8080_API_KEY"},
      {"3rd party", "CUSTOM_3RD_PARTY_API_KEY"},
      {"a--b", "A__B_API_KEY"},
      {"  my-provider ", "MY_PROVIDER_API_KEY"},
      {"--x--", "X_API_KEY"},
      {"a中b", "A_B_API_KEY"},  // one "_" per character, not one per byte
      // Nothing left: the hash over UTF-16 units (over the UTF-8 bytes it would differ).
      {"中文", "CUSTOM_5132b5ad_API_KEY"},
      {"", "CUSTOM_811c9dc5_API_KEY"},
  };
  for (const auto& c : cases) EXPECT_EQ(apiKeyEnvFromProviderName(c.name), c.want) << c.name;

  // The same value as inside the variable name above: the surrounding blanks do not change the
  // hash.
  EXPECT_EQ(fnv1a32Hex(" 中文 "), "5132b5ad");
  EXPECT_EQ(fnv1a32Hex("😀"), "cb31c4b8");  // a surrogate pair
  // For plain ASCII the UTF-16 units equal the bytes, so this is the ordinary FNV-1a value of the
  // text.
  EXPECT_EQ(fnv1a32Hex("abc"), "1a47e90b");
}

TEST_F(PromptsTest, KeyVariableQuestionAsksAgainForAnInvalidName) {
  // The first line is refused because of its hyphen; the empty second line takes the default.
  scriptedSetupIO s("gpt-4o\n\n");
  EXPECT_EQ(promptAPIKeyEnvName(s.io, "Key variable", "MY_KEY"), "MY_KEY");
  // The question appears twice with the refusal between them. No line feed follows the label,
  // since the Enter comes from the input and is not written to the output.
  EXPECT_EQ(s.out.str(),
            "Key variable [MY_KEY]: \"gpt-4o\" is not a valid API Key variable name. Use letters, "
            "numbers, and underscores (for example, MY_PROVIDER_API_KEY); do not enter a model "
            "name.\nKey variable [MY_KEY]: ");

  scriptedSetupIO typed(" OTHER_KEY \n");
  EXPECT_EQ(promptAPIKeyEnvName(typed.io, "Key variable", "MY_KEY"), "OTHER_KEY");
  // At the end of input the default is returned at once instead of the question being repeated.
  scriptedSetupIO ended("");
  EXPECT_EQ(promptAPIKeyEnvName(ended.io, "Key variable", "MY_KEY"), "MY_KEY");
}

TEST_F(PromptsTest, RepairOfInvalidKeyVariables) {
  // One invalid variable, one valid and one empty; only the first may change.
  std::vector<config::ProviderEntry> providers(3);
  providers[0].name = "custom-x";
  providers[0].api_key_env = "  MY KEY ";
  providers[1].name = "good";
  providers[1].api_key_env = "GOOD_KEY";
  providers[2].name = "keyless";
  auto [repaired, repairs] = repairInvalidProviderKeyEnvs(providers);
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0].provider, "custom-x");
  // Reported without the surrounding blanks, although the entry held them.
  EXPECT_EQ(repairs[0].old_name, "MY KEY");
  EXPECT_EQ(repairs[0].new_name, "CUSTOM_X_API_KEY");
  EXPECT_EQ(repaired[0].api_key_env, "CUSTOM_X_API_KEY");
  // Comparing whole entries shows that no other field was touched either.
  EXPECT_EQ(repaired[1], providers[1]);
  EXPECT_EQ(repaired[2], providers[2]);
  EXPECT_EQ(providers[0].api_key_env, "  MY KEY ");  // the input stays as it was
}

// ---- Manual flow -------------------------------------------------------------------------------

TEST_F(PromptsTest, ManualFlowBuildsOneProvider) {
  // In the order of the questions: the base URL, the model, and an empty line that accepts the
  // default key variable. The key itself comes from the secrets.
  scriptedSetupIO s("http://127.0.0.1:8080/v1\nmodel-a\n\n");
  // Position 0 is the manual row of the method menu.
  s.one_answers = {size_t{0}};
  s.secrets = {"sk-1"};
  auto result = promptCustomProvider(s.io);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(s.one_titles, std::vector<std::string>{
                              "Add third-party OpenAI compatible model - Select add method"});
  ASSERT_EQ(s.one_items[0].size(), 2u);
  EXPECT_EQ(s.one_items[0][0].name, "Enter model name manually");
  EXPECT_EQ(s.one_items[0][1].name, "Fetch models from URL");

  ASSERT_EQ(result->providers.size(), 1u);
  // The models list stays empty in the expected entry, since the manual flow sets only the single
  // model.
  config::ProviderEntry want;
  want.name = "custom-127-0-0-1-8080";
  want.kind = "openai";
  want.base_url = "http://127.0.0.1:8080/v1";
  want.model = "model-a";
  want.api_key_env = "CUSTOM_127_0_0_1_8080_API_KEY";
  want.context_window = 128000;
  EXPECT_EQ(result->providers[0], want);
  EXPECT_EQ(result->keys,
            (std::map<std::string, std::string>{{"CUSTOM_127_0_0_1_8080_API_KEY", "sk-1"}}));
  EXPECT_EQ(s.secret_labels, std::vector<std::string>{"Enter API Key"});
  // The questions run together on one line because the typed Enter never reaches this stream.
  EXPECT_EQ(s.out.str(),
            "\nEnter Base URL: Enter model name: API Key variable name (press Enter to use the "
            "default; not the model name) [CUSTOM_127_0_0_1_8080_API_KEY]:   Added custom model: "
            "custom-127-0-0-1-8080/model-a\n");
  // The output must name the provider but not show the key.
  EXPECT_FALSE(holdsText(s.out.str(), "sk-1"));
}

TEST_F(PromptsTest, AnthropicManualFlowDefaultsToItsKeyVariable) {
  // The third line is empty, so the fixed variable is accepted and not one derived from the host.
  scriptedSetupIO s("https://api.example.com/anthropic\nclaude-x\n\n");
  s.one_answers = {size_t{0}};
  auto result = promptAnthropicProvider(s.io);
  ASSERT_TRUE(result) << result.error().Message();
  const auto& p = result->providers.at(0);
  EXPECT_EQ(p.name, "anthropic-api-example-com");
  EXPECT_EQ(p.kind, "anthropic");
  EXPECT_EQ(p.api_key_env, "ANTHROPIC_API_KEY");
  EXPECT_TRUE(result->keys.empty());  // no key typed: no key map
  EXPECT_EQ(s.one_titles[0], "Add third-party Anthropic compatible model - Select add method");
  EXPECT_TRUE(holdsText(s.out.str(), "[ANTHROPIC_API_KEY]: "));
  EXPECT_TRUE(holdsText(
      s.out.str(), "  Added Anthropic compatible model: anthropic-api-example-com/claude-x\n"));
}

TEST_F(PromptsTest, ManualFlowFailures) {
  // The direct entry point shows no method menu, so no menu answer has to be scripted.
  scriptedSetupIO no_url("\n");
  auto r = promptCustomProviderManualWith(no_url.io, "", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "base URL is required");

  // The URL is accepted and the empty second line fails at the model question, before any question
  // about the key.
  scriptedSetupIO no_model("http://h\n\n");
  r = promptCustomProviderManualWith(no_model.io, "", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "model name is required");

  // The model is still read first: the given variable name is checked only after that question.
  scriptedSetupIO bad_env("m\n");
  r = promptAnthropicProviderManualWith(bad_env.io, "http://h", "bad name", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid API key variable name \"bad name\"");

  // Given values are not asked for.
  scriptedSetupIO given("m\n");
  r = promptCustomProviderManualWith(given.io, "http://h", "H_KEY", "k");
  ASSERT_TRUE(r);
  EXPECT_EQ(given.out.str(), "\nEnter model name:   Added custom model: custom-h/m\n");
  EXPECT_EQ(r->keys, (std::map<std::string, std::string>{{"H_KEY", "k"}}));

  // The menu's cancel comes back as it is.
  scriptedSetupIO cancelled("");
  // No menu answer is scripted, so the menu reports a cancel, and the flow must hand on that same
  // error and not one of its own.
  r = promptCustomProvider(cancelled.io);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), errSelectionCancelled()));
}

TEST_F(PromptsTest, KeyTheCredentialsFileCannotHoldIsAskedAgain) {
  scriptedSetupIO s("m\n");
  // The explicit length keeps the NUL and the text after it; a plain literal would end at the NUL.
  // The byte 0xFF occurs nowhere in valid UTF-8, and a lone carriage return counts as a line
  // break.
  s.secrets = {std::string("ab\0cd", 5), "bad\xff", "line\rbreak", "good"};
  auto r = promptCustomProviderManualWith(s.io, "http://h", "H_KEY", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->keys.at("H_KEY"), "good");
  // Three refused keys and the accepted one make four questions, matching the three refusals on
  // the error stream.
  EXPECT_EQ(s.secret_labels.size(), 4u);
  const std::string refused =
      "  The API key holds a NUL byte, a line break or invalid UTF-8 and cannot be stored; enter "
      "it again.\n";
  EXPECT_EQ(s.err.str(), refused + refused + refused);
}

// ---- Model-list probe and list flow ------------------------------------------------------------

std::string modelListBody(const std::vector<std::string>& ids) {
  // The ids go into the JSON without escaping, so callers must not pass quotes or backslashes.
  std::string body = R"({"object":"list","data":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) body += ',';
    body += R"({"id":")" + ids[i] + R"(","object":"model"})";
  }
  return body + "]}";
}

// Gives the context the same ten seconds as the wizard. The cancel function is handed to the
// caller so that it lives on beside the context.
base::Context probeDeadline(base::CancelFunc& cancel) {
  auto [ctx, c] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  cancel = std::move(c);
  return ctx;
}

class recordingLogWriter : public base::log::Writer {
 public:
  void Write(std::string_view record) override {
    // Guards against records arriving from several threads. The test reads the list without the
    // lock, but only after the old writer has been put back.
    std::lock_guard lock(mu);
    records.emplace_back(record);
  }
  std::mutex mu;
  std::vector<std::string> records;
};

TEST_F(PromptsTest, ModelListProbe) {
  Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  base::CancelFunc cancel;
  auto ctx = probeDeadline(cancel);

  // The first candidate that answers gives the ids, sorted.
  vendor.Enqueue("/v1/models", Reply::JSON(200, modelListBody({"b-model", "a-model"})));
  // With "/v1" already in the base URL the first candidate is "/v1/models", where the reply is
  // queued.
  auto ids = fetchModelListCompat(ctx, vendor.URL() + "/v1", "sk");
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"a-model", "b-model"}));
  EXPECT_EQ(vendor.Requests("/v1/models").at(0).Header("Authorization"), "Bearer sk");

  // 404 on every candidate: an empty list, no error, and a debug record.
  auto writer = std::make_shared<recordingLogWriter>();
  // The logger is process-wide, so the previous writer is kept and put back before the checks; a
  // failing check then cannot leave it replaced for other tests.
  auto before = base::log::SetWriter(writer);
  base::log::SetLevel(base::log::Level::kDebug);
  // Nothing is queued any more and the URL has no "/v1", so both "/models" and "/v1/models" are
  // tried and missed.
  ids = fetchModelListCompat(ctx, vendor.URL(), "sk");
  base::log::SetLevel(base::log::Level::kInfo);
  base::log::SetWriter(before);
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_TRUE(ids->empty());
  EXPECT_EQ(vendor.Requests("/models").size(), 1u);
  // One request from the first probe and one from this one.
  EXPECT_EQ(vendor.Requests("/v1/models").size(), 2u);
  // One record for the whole probe, not one for each candidate missed.
  ASSERT_EQ(writer->records.size(), 1u);
  EXPECT_TRUE(holdsText(writer->records[0], "model-list probe: all candidates missed"));
  EXPECT_TRUE(holdsText(writer->records[0], "base_url=" + vendor.URL()));

  // Another failure is remembered while the rest are tried.
  vendor.Enqueue("/models", Reply::JSON(401, R"({"error":"bad key"})"));
  // "/models" answers 401 and "/v1/models" misses. The 401 has to come back, as an empty list
  // would hide the refused key.
  ids = fetchModelListCompat(ctx, vendor.URL(), "sk");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().Message(), R"(fetch models: status 401: {"error":"bad key"})");

  // An answer over 256 KiB is an error, not a partial list.
  std::vector<std::string> many;
  // An entry takes at least 50 bytes, so 8000 of them come to over 400,000, well past the limit of
  // 262,144.
  for (int i = 0; i < 8000; ++i) many.push_back("model-with-a-long-name-" + std::to_string(i));
  const std::string big = modelListBody(many);
  ASSERT_GT(big.size(), provider::openai::kModelListBodyLimit);
  vendor.Enqueue("/models", Reply::JSON(200, big));
  ids = fetchModelListCompat(ctx, vendor.URL(), "sk");
  EXPECT_FALSE(ids);

  // A blank URL is an error and not an empty list, so it cannot be mistaken for a service that
  // reports no models.
  ids = fetchModelListCompat(ctx, "  ", "sk");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().Message(), "fetch models: base_url is required");
}

TEST_F(PromptsTest, ListFlowPicksModelsFromTheService) {
  Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  vendor.Enqueue("/v1/models", Reply::JSON(200, modelListBody({"m-c", "m-a", "m-b"})));
  scriptedSetupIO s(vendor.URL() + "/v1\n\n");
  s.one_answers = {size_t{1}};
  // Positions in the sorted list m-a, m-b, m-c, not in the order the service sent, so 0 and 2
  // stand for m-a and m-c.
  s.many_answers = {std::vector<size_t>{0, 2}};
  s.secrets = {"sk-list"};
  auto r = promptCustomProvider(s.io);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(s.many_titles, std::vector<std::string>{"Select models to enable for custom"});
  ASSERT_EQ(s.many_items[0].size(), 3u);
  EXPECT_EQ(s.many_items[0][1].name, "m-b");
  const auto& p = r->providers.at(0);
  EXPECT_EQ(p.models, (std::vector<std::string>{"m-a", "m-c"}));
  // The first chosen id becomes the default model.
  EXPECT_EQ(p.model, "m-a");
  // Worked out with the function itself because the service's address is known only at run time.
  EXPECT_EQ(p.name, providerSlug("custom", vendor.URL() + "/v1"));
  EXPECT_EQ(r->keys.at(p.api_key_env), "sk-list");
  EXPECT_EQ(vendor.Requests("/v1/models").at(0).Header("Authorization"), "Bearer sk-list");
  EXPECT_TRUE(
      holdsText(s.out.str(), "  Fetching models for custom...\n  Found 3 models for custom\n"));
  EXPECT_TRUE(holdsText(s.out.str(), "  Added custom model: " + p.name + "/m-a\n"));

  // A cancelled or empty choice adds nothing.
  for (auto answer : {base::Result<std::vector<size_t>>(base::Fail(errSelectionCancelled())),
                      base::Result<std::vector<size_t>>(std::vector<size_t>{})}) {
    // A queued reply serves a single request, so each round needs its own.
    vendor.Enqueue("/v1/models", Reply::JSON(200, modelListBody({"m-a"})));
    // The direct list entry point skips the method menu; the typed lines are the URL and an empty
    // one for the default variable.
    scriptedSetupIO none(vendor.URL() + "/v1\n\n");
    none.many_answers = {answer};
    auto failed = promptCustomProviderFromURL(none.io);
    ASSERT_FALSE(failed);
    // Both rounds end in the same message: the menu's cancel is not passed on from this flow.
    EXPECT_EQ(failed.error().Message(), "no models selected");
  }
}

TEST_F(PromptsTest, ListFlowFallsBackToManualQuestions) {
  Vendor vendor;
  ASSERT_FALSE(vendor.Err());

  // Every candidate misses: the empty-list line on standard error, then the model question; the
  // key variable and the key are not asked again.
  scriptedSetupIO missed(vendor.URL() + "\nMY_KEY\ntyped-model\n");
  // One secret is enough, because a key that is not empty is carried over into the manual
  // questions.
  missed.secrets = {"sk"};
  auto r = promptCustomProviderFromURL(missed.io);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(missed.err.str(), "  /models returned an empty list — falling back to manual entry\n");
  EXPECT_EQ(r->providers.at(0).model, "typed-model");
  EXPECT_TRUE(r->providers.at(0).models.empty());
  EXPECT_EQ(r->keys, (std::map<std::string, std::string>{{"MY_KEY", "sk"}}));
  // A second label here would mean that the fallback asked for the key again.
  EXPECT_EQ(missed.secret_labels.size(), 1u);

  // 401: the failure line with the error; an empty key is asked again in the manual flow.
  vendor.Enqueue("/models", Reply::JSON(401, R"({"error":"no"})"));
  scriptedSetupIO denied(vendor.URL() + "\n\nanthropic-model\n");
  // The first, empty secret answers the list flow and the second one the question repeated after
  // the fallback.
  denied.secrets = {"", "sk-2"};
  r = promptAnthropicProviderFromURL(denied.io);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(
      denied.err.str(),
      "  Failed to fetch models for anthropic: fetch models: status 401: {\"error\":\"no\"}\n");
  EXPECT_EQ(r->providers.at(0).kind, "anthropic");
  EXPECT_EQ(r->keys, (std::map<std::string, std::string>{{"ANTHROPIC_API_KEY", "sk-2"}}));
  // One question in each of the two flows, since the first answer was empty.
  EXPECT_EQ(denied.secret_labels.size(), 2u);

  // The 401 was used up by the previous call, so the candidates miss again and the Anthropic text
  // for an empty list is shown.
  scriptedSetupIO anthropic_empty(vendor.URL() + "\n\nm\n");
  r = promptAnthropicProviderFromURL(anthropic_empty.io);
  ASSERT_TRUE(r);
  EXPECT_TRUE(
      holdsText(anthropic_empty.err.str(), "Anthropic-compatible providers usually don't expose"));
}

// ---- Console pieces ----------------------------------------------------------------------------

TEST(ConsoleInputTest, ByteReaderLeavesTheRestInTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string data = "first line\r\nrest";
  // The text is short enough to fit into the pipe's buffer, so the write cannot block although
  // nobody is reading yet.
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  FdByteStream stream(fds[0]);
  LineReader reader(stream);
  // The line comes back without either character of the CRLF ending.
  EXPECT_EQ(reader.ReadLine(), "first line");
  char buf[16];
  // Exactly the four bytes of "rest": a reader that fetched ahead would have taken them into its
  // own buffer.
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 4);  // a menu's raw read finds what is left
  // The write end is closed and the pipe is empty, so this is the end of input.
  EXPECT_EQ(reader.ReadLine(), std::nullopt);
  ::close(fds[0]);

  // The line limit holds over a descriptor too.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Written from a second thread because a pipe holds a limited amount: a write of this size could
  // block until somebody reads.
  std::thread writer([fd = fds[1]] {
    std::string big(LineReader::kMaxLine + 10, 'x');
    big += "\nnext\n";
    for (std::string_view rest = big; !rest.empty();) {
      // A write may take only part of the data, so the loop goes on with what is left.
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  });
  FdByteStream big_stream(fds[0]);
  LineReader big_reader(big_stream);
  // A line over the limit is not returned in part; the reader reports the end instead.
  EXPECT_EQ(big_reader.ReadLine(), std::nullopt);
  EXPECT_EQ(big_reader.ReadLine(), std::nullopt);  // done after an overlong line
  ::close(fds[0]);
  // The thread has to be joined before the object goes out of scope, or its destructor would end
  // the program.
  writer.join();
}

// Looks at the four flag words and the control characters only; line speeds are not compared.
bool samePromptTermMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(ConsoleInputTest, SecretQuestionHidesTheKeyOnATerminal) {
  tui::termtest::PtyScreen term(24, 80);
  ASSERT_FALSE(term.Err());
  termios before{};
  ASSERT_EQ(::tcgetattr(term.SlaveFd(), &before), 0);
  // Echo has to be on at the start. Otherwise the wait below would succeed at once and the final
  // comparison would prove nothing about it being put back.
  ASSERT_NE(before.c_lflag & ECHO, 0u);

  // The console's question reads standard input: put the terminal there for the call.
  const int saved_stdin = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(term.SlaveFd(), STDIN_FILENO), STDIN_FILENO);
  std::string answer;
  // The question blocks until a line arrives, so it runs beside the thread that watches the
  // terminal and types.
  std::thread asker([&] { answer = setupIO::Console().askSecret("Enter API Key"); });
  // Type only once echo is off, as a person answering the question would.
  bool echo_off = false;
  // The deadline keeps the test from waiting for ever if echo stays on; yielding lets the asking
  // thread get there.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !echo_off && std::chrono::steady_clock::now() < deadline; std::this_thread::yield()) {
    termios now{};
    // The mode belongs to the terminal, so the change made through standard input is visible
    // through this descriptor.
    echo_off = ::tcgetattr(term.SlaveFd(), &now) == 0 && (now.c_lflag & ECHO) == 0;
  }
  // Without echo off the key is not typed; an empty line ends the question all the same.
  term.Type(echo_off ? "sk-secret-value\n" : "\n");
  // The question must be over before standard input is switched back, as it would otherwise go on
  // reading from the wrong place.
  asker.join();
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  // Checked only after the join and the switch back, so a failure leaves neither a running thread
  // nor a replaced standard input.
  ASSERT_TRUE(echo_off) << "the question never turned echo off";

  EXPECT_EQ(answer, "sk-secret-value");
  // An echo of the key would come before anything written after it: once the marker has been
  // read, the output holds all there is to see.
  constexpr std::string_view kMarker = "<after the key>";
  ASSERT_EQ(::write(term.SlaveFd(), kMarker.data(), kMarker.size()),
            static_cast<ssize_t>(kMarker.size()));
  ASSERT_TRUE(term.WaitForOutput(kMarker));
  EXPECT_FALSE(holdsText(term.Output(), "sk-secret"));  // never echoed
  termios after{};
  ASSERT_EQ(::tcgetattr(term.SlaveFd(), &after), 0);
  // Everything that was compared has to match, not just the echo flag.
  EXPECT_TRUE(samePromptTermMode(before, after));
}

TEST(ConsoleInputTest, TerminalModeComesBackOnAFatalSignal) {
#if defined(__SANITIZE_THREAD__)
  // A child forked from a process whose threads ThreadSanitizer has seen does not get its
  // signals delivered (the child below outlives SIGTERM there); the test runs in the other trees.
  GTEST_SKIP() << "signals in a forked child under ThreadSanitizer";
#endif
  tui::termtest::PtyPair pty;
  {
    auto opened = tui::termtest::PtyPair::Open(24, 80);
    ASSERT_TRUE(opened);
    pty = std::move(*opened);
  }
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.Slave(), &before), 0);

  // The signal has to end a real process, so a child takes it and the parent looks at the terminal
  // afterwards.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto raw = TerminalModeGuard::Apply(pty.Slave(), [](termios& t) { ::cfmakeraw(&t); });
    // An ordinary exit with status 2 fails the parent's check for a signal. _exit leaves out the
    // exit handlers and buffered output inherited from the parent.
    if (!raw) ::_exit(2);
    ::alarm(10);  // bounds the wait below should the signal not end the process
    ::raise(SIGTERM);
    // Keeps the child from running on into the parent's half of the test. If SIGTERM did not end
    // it, the alarm does, and the parent then sees a different signal.
    for (;;) ::pause();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // Putting the mode back must not swallow the signal: the process still has to end by SIGTERM.
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.Slave(), &after), 0);
  // The mode outlives the child because the parent keeps the terminal open, so raw mode would
  // still be visible here had it not been undone.
  EXPECT_TRUE(samePromptTermMode(before, after));

  // Restore puts the mode back once; a second call changes nothing.
  auto quiet = TerminalModeGuard::Apply(pty.Slave(), [](termios& t) { t.c_lflag &= ~ECHO; });
  ASSERT_TRUE(quiet);
  // The result is an error value, so false means that restoring worked.
  EXPECT_FALSE(quiet->Restore());
  termios changed = before;
  // A change made after the first Restore: if the second call wrote the saved mode again, ICANON
  // would be back on and the last check would fail.
  changed.c_lflag &= ~ICANON;
  ASSERT_EQ(::tcsetattr(pty.Slave(), TCSANOW, &changed), 0);
  EXPECT_FALSE(quiet->Restore());
  ::tcgetattr(pty.Slave(), &after);
  EXPECT_EQ(after.c_lflag & ICANON, 0u);
}

}  // namespace
}  // namespace kestovan::cli
