/*
 * Tests the registry through four fake kinds, one for each way a factory can end: a provider, an
 * error, a null pointer, and a pointer built from an empty owner. The table outlives each test, so
 * RegisterKinds fills it once and the tests that need it call that first. The typed reading of
 * Extra is tested without the registry.
 */
#include "provider/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "netclient/netclient.h"

namespace kestovan::provider {
namespace {

// Its name carries what the factory read from the config, so a test can check that through Name()
// alone.
class FakeProvider final : public Provider {
 public:
  explicit FakeProvider(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  base::Result<std::shared_ptr<base::Chan<Chunk>>> Stream(const base::Context&,
                                                          const Request&) override {
    return base::Fail(base::NewError("fake: no stream"));
  }

 private:
  std::string name_;
};

const base::Error ErrFactory = base::NewError("anthropic: model is required");

// The registry is process-wide: the kinds of the real program, registered once for every test.
void RegisterKinds() {
  static std::once_flag once;
  // Several tests in one process call this, and a second Register of the same kind would abort.
  std::call_once(once, [] {
    Register("openai", [](const Config& cfg) -> base::Result<std::shared_ptr<Provider>> {
      auto effort = ExtraValue<std::string>(cfg, ExtraEffort).value_or("default");
      return std::make_shared<FakeProvider>(cfg.Name + "/" + cfg.Model + "/" + effort);
    });
    Register("anthropic", [](const Config&) -> base::Result<std::shared_ptr<Provider>> {
      return base::Fail(ErrFactory);
    });
    Register("responses", [](const Config&) -> base::Result<std::shared_ptr<Provider>> {
      return std::shared_ptr<Provider>();
    });
    Register("dashscope-responses", [](const Config&) -> base::Result<std::shared_ptr<Provider>> {
      // Set up, yet pointing to nothing.
      return std::shared_ptr<Provider>(std::shared_ptr<FakeProvider>(), nullptr);
    });
  });
}

TEST(RegistryTest, NewBuildsTheNamedKind) {
  RegisterKinds();
  // ElementsAre also checks the order: the kinds were registered starting with "openai" but come
  // back sorted.
  EXPECT_THAT(Kinds(),
              ::testing::ElementsAre("anthropic", "dashscope-responses", "openai", "responses"));

  Config cfg;
  cfg.Name = "orca";
  cfg.Model = "m1";
  // The std::string wrapper matters: a bare literal would be stored as const char*,
  // ExtraValue<std::string> would not find it, and the name would end in "default".
  cfg.Extra[std::string(ExtraEffort)] = std::string("off");
  auto p = New("openai", cfg);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Name(), "orca/m1/off");
}

TEST(RegistryTest, NewFailures) {
  RegisterKinds();
  Config cfg;
  auto unknown = New("gemini", cfg);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(
      unknown.error().Message(),
      R"(provider: unknown kind "gemini" (registered: [anthropic dashscope-responses openai responses]))");

  auto failed = New("anthropic", cfg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ErrFactory);  // unchanged, not wrapped

  for (const char* kind : {"responses", "dashscope-responses"}) {
    auto nil = New(kind, cfg);
    ASSERT_FALSE(nil) << kind;
    EXPECT_EQ(nil.error().Message(),
              fmt::format("provider: factory \"{}\" returned nil provider", kind));
  }
}

TEST(RegistryDeathTest, DuplicateKindStopsTheProgram) {
  // In this style the child process runs the test again from its start, so RegisterKinds fills the
  // child's own registry before the duplicate call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RegisterKinds();
  EXPECT_DEATH(Register("openai",
                        [](const Config&) -> base::Result<std::shared_ptr<Provider>> {
                          // Not reached, because Register aborts before it stores the factory.
                          return base::Fail(base::NewError("unused"));
                        }),
               "provider: duplicate kind openai");
}

TEST(RegistryTest, ExtraValueReadsByType) {
  Config cfg;
  // The keys are spelled out here and read through the constants below, so a changed constant
  // fails the test.
  cfg.Extra["auth_header"] = true;
  cfg.Extra["headers"] = std::map<std::string, std::string>{{"X-A", "1"}};
  netclient::ProxySpec spec;
  spec.Mode = "off";
  cfg.Extra["proxy_spec"] = spec;
  EXPECT_EQ(ExtraValue<bool>(cfg, ExtraAuthHeader), true);
  EXPECT_EQ(ExtraValue<std::string>(cfg, ExtraAuthHeader), std::nullopt);  // wrong type
  EXPECT_EQ(ExtraValue<bool>(cfg, ExtraVision), std::nullopt);             // absent
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((ExtraValue<std::map<std::string, std::string>>(cfg, ExtraHeaders)->at("X-A")), "1");
  EXPECT_EQ(ExtraValue<netclient::ProxySpec>(cfg, ExtraProxySpec)->Mode, "off");
}

}  // namespace
}  // namespace kestovan::provider
