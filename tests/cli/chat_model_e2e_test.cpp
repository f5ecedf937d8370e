// "/model" and "/provider" in the built chat under tmux, as a person types: two scripted vendors
// on 127.0.0.1 as providers "a" and "b"; a switch posts its notices in order, writes the default
// model into the user configuration and hands the whole conversation to the new provider; the
// same model again writes nothing; the provider picker leads to the provider's models.
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "chat_harness.h"

namespace kestovan::clitest {
namespace {

class ChatModelE2ETest : public ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    fs::create_directories(fs::path(work()) / ".git");
    a_.emplace(dir_ / "script-a.json", Script("answer from a"), dir_ / "requests-a.jsonl");
    b_.emplace(dir_ / "script-b.json", Script("answer from b", 3), dir_ / "requests-b.jsonl");
    ASSERT_FALSE(a_->port().empty());
    ASSERT_FALSE(b_->port().empty());
    std::ofstream(configPath()) << "default_model = \"a/m1\"\n\n"
                                << Provider("a", a_->port(), R"(models = ["m1"])")
                                << Provider("b", b_->port(), R"(models = ["m2", "m3"])");
  }

  // times answers with text.
  static std::string Script(const std::string& text, int times = 1) {
    std::string replies;
    for (int i = 0; i < times; ++i) {
      if (i > 0) replies += ",";
      replies += R"({"chat": [{"text": ")" + text + R"("}, {"finish": "stop"}, {"done": true}]})";
    }
    return R"({"/v1/chat/completions": [)" + replies + "]}";
  }
  static std::string Provider(const std::string& name, const std::string& port,
                              const std::string& models) {
    return "[[providers]]\nname = \"" + name +
           "\"\nkind = \"openai\"\nbase_url = " + "\"http://127.0.0.1:" + port + "/v1\"\n" +
           models + "\napi_key = \"test-key\"\n\n";
  }

  std::string configPath() const { return (fs::path(home()) / "config.toml").string(); }
  std::string ConfigText() const {
    std::ifstream in(configPath());
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The pane once it shows needle and no turn runs.
  static bool WaitIdleWith(Tmux& tmux, const std::string& needle) {
    return tmux.WaitFor([&](const std::string& pane) {
      return pane.find(needle) != std::string::npos &&
             pane.find("Esc cancels") == std::string::npos;
    });
  }

  std::optional<ScriptedVendor> a_;
  std::optional<ScriptedVendor> b_;
};

TEST_F(ChatModelE2ETest, SwitchCarriesTheConversationAndWritesTheDefault) {
  Tmux tmux("kestovan-model-e2e-" + std::to_string(getpid()));
  tmux.NewSession(work(), TmuxChatCommand());
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return pane.find("❯") != std::string::npos;
  })) << tmux.Capture();

  tmux.TypeLine("first question");
  ASSERT_TRUE(WaitIdleWith(tmux, "answer from a")) << tmux.Capture();
  ASSERT_TRUE(a_->WaitForRequests(1));

  tmux.TypeLine("/model b/m2");
  ASSERT_TRUE(WaitIdleWith(tmux, "(conversation carried over; prompt cache resets)"))
      << tmux.Capture();
  {
    const std::string pane = tmux.Capture();
    const size_t persisted = pane.find("model: persisted (ref=b/m2, path=" + configPath() + ")");
    const size_t switching = pane.find("switching to b/m2…");
    const size_t switched = pane.find("switched to ");
    ASSERT_NE(persisted, std::string::npos) << pane;
    ASSERT_NE(switching, std::string::npos) << pane;
    ASSERT_NE(switched, std::string::npos) << pane;
    EXPECT_LT(persisted, switching) << pane;
    EXPECT_LT(switching, switched) << pane;
  }
  const std::string written = ConfigText();
  EXPECT_NE(written.find("default_model = \"b/m2\""), std::string::npos) << written;

  // The next prompt goes to b with the whole conversation before it.
  tmux.TypeLine("second question");
  ASSERT_TRUE(WaitIdleWith(tmux, "answer from b")) << tmux.Capture();
  ASSERT_TRUE(b_->WaitForRequests(1));
  EXPECT_EQ(a_->Requests().size(), 1u);
  const std::string sent = b_->Requests()[0];
  EXPECT_NE(sent.find("first question"), std::string::npos) << sent;
  EXPECT_NE(sent.find("answer from a"), std::string::npos) << sent;
  EXPECT_NE(sent.find("second question"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\\\"model\\\":\\\"m2\\\""), std::string::npos) << sent;

  // The same model again: refused, the file untouched.
  tmux.TypeLine("/model b/m2");
  ASSERT_TRUE(WaitIdleWith(tmux, "already on b/m2")) << tmux.Capture();
  EXPECT_EQ(ConfigText(), written);

  // The provider picker: Enter on b (the active one, preset) opens its models; Esc closes that
  // without a change; a second pass picks m3.
  tmux.TypeLine("/provider");
  ASSERT_TRUE(WaitIdleWith(tmux, "Select provider")) << tmux.Capture();
  tmux.Keys({"Enter"});
  ASSERT_TRUE(WaitIdleWith(tmux, "Select a model from b")) << tmux.Capture();
  tmux.Keys({"Escape"});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return pane.find("Select a model from b") == std::string::npos;
  })) << tmux.Capture();
  EXPECT_EQ(ConfigText(), written);

  tmux.TypeLine("/provider b");
  ASSERT_TRUE(WaitIdleWith(tmux, "Select a model from b")) << tmux.Capture();
  tmux.Keys({"Down"});
  tmux.Keys({"Enter"});
  ASSERT_TRUE(WaitIdleWith(tmux, "switching to b/m3…")) << tmux.Capture();
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    size_t first = pane.find("(conversation carried over; prompt cache resets)");
    return first != std::string::npos &&
           pane.find("(conversation carried over; prompt cache resets)", first + 1) !=
               std::string::npos;
  })) << tmux.Capture();
  EXPECT_NE(ConfigText().find("default_model = \"b/m3\""), std::string::npos) << ConfigText();

  tmux.TypeLine("third question");
  ASSERT_TRUE(b_->WaitForRequests(2));
  EXPECT_NE(b_->Requests()[1].find("\\\"model\\\":\\\"m3\\\""), std::string::npos)
      << b_->Requests()[1];
  ASSERT_TRUE(WaitIdleWith(tmux, "third question")) << tmux.Capture();

  tmux.TypeLine("exit");
  EXPECT_EQ(TmuxExitCode(), 0) << FileText(dir_ / "tmux-err");
}

}  // namespace
}  // namespace kestovan::clitest
