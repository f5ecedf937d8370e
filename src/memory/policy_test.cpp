#include "memory/policy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "memory/memory.h"
#include "testsupport/temp_dir.h"

namespace kestovan::memory {
namespace {

// Remember arguments for a new project fact, with one member replaced or added.
std::string rememberArgs(std::string_view key = "", base::Json value = nullptr) {
  base::Json args = {{"name", "release-train"},
                     {"description", "When releases are cut"},
                     {"type", "project"},
                     {"body", "Releases are cut on Tuesdays."}};
  if (!key.empty()) {
    if (value.is_null()) {
      args.erase(std::string(key));
    } else {
      args[std::string(key)] = std::move(value);
    }
  }
  return base::CompactJson(args);
}

TEST(AssessRememberWrite, Table) {
  testsupport::TempDir dir("kestovan-mempolicy-");
  const Store store{dir / "project", dir / "global"};
  Memory existing;
  existing.ID = "mem-0123456789abcdef0123456789abcdef";
  existing.Revision = 1;
  existing.Name = "deploy-steps";
  existing.Title = "Deploy: steps";
  existing.Description = "How we ship";
  existing.Type = "project";
  existing.Scope = "global";
  existing.Body = "b";
  ASSERT_FALSE(
      writeMemoryAtomic(store.GlobalDir + "/deploy-steps.md", render(existing.Name, existing)));

  const std::string accepted = "new low-risk project fact";
  const std::string sensitive = "memory may contain sensitive information";
  const std::string overlap = "an existing memory may already cover this fact";
  const struct {
    const char* name;
    std::string args;
    std::string reason;
  } cases[] = {
      {"plain project fact", rememberArgs(), accepted},
      {"reference type, odd casing", rememberArgs("type", " Reference "), accepted},
      {"scope other than global counts as project", rememberArgs("scope", "team"), accepted},
      {"not JSON", "{", "invalid remember request"},
      {"wrong member type", rememberArgs("body", 3), "invalid remember request"},
      {"blank body", rememberArgs("body", " "), "description and body are required"},
      {"blank description", rememberArgs("description", "\n"), "description and body are required"},
      {"type omitted", rememberArgs("type"),
       "only explicitly classified project/reference facts are low-risk"},
      {"user type", rememberArgs("type", "user"),
       "only explicitly classified project/reference facts are low-risk"},
      {"global scope", rememberArgs("scope", "Global"), "global memory requires confirmation"},
      {"global reference", rememberArgs("name", "global/editor-style.md"),
       "global memory requires confirmation"},
      {"reference against explicit scope",
       base::CompactJson({{"name", "global/editor-style.md"},
                          {"scope", "project"},
                          {"description", "d"},
                          {"body", "b"}}),
       "memory reference scope conflicts with explicit scope"},
      {"id", rememberArgs("id", existing.ID), "memory updates require confirmation"},
      {"expected revision", rememberArgs("expected_revision", 2),
       "memory updates require confirmation"},
      {"no derivable name",
       base::CompactJson(
           {{"title", "?!"}, {"description", "\u2014"}, {"type", "project"}, {"body", "b"}}),
       "memory name cannot be derived"},
      {"e-mail address", rememberArgs("body", "Ask Ops@Example.co.uk first."), sensitive},
      {"e-mail in the title", rememberArgs("title", "owner a.b@c.io"), sensitive},
      {"private key block", rememberArgs("body", "-----BEGIN PRIVATE KEY-----\nMIIB"), sensitive},
      {"openssh key, lower case", rememberArgs("description", "begin openssh private key"),
       sensitive},
      {"url with user information",
       rememberArgs("body", "Mirror: https://bob:hunter2@example.com/"), sensitive},
      {"bearer token",
       rememberArgs("body", "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789"),
       sensitive},
      {"name of an existing fact", rememberArgs("name", "Deploy Steps"), overlap},
      {"same title letters", rememberArgs("title", "deploy steps!"), overlap},
      {"same description letters", rememberArgs("description", "HOW we ship."), overlap},
  };
  for (const auto& c : cases) {
    const RememberWriteAssessment a = AssessRememberWrite(store, c.args);
    EXPECT_EQ(a.Reason, c.reason) << c.name;
    EXPECT_EQ(a.LowRisk, c.reason == accepted) << c.name;
  }
}

TEST(AssessRememberWrite, BodyBudgetCountsCharactersAndFieldsAreReported) {
  testsupport::TempDir dir("kestovan-mempolicy-");
  const Store store{dir / "project", dir / "global"};
  std::string body;
  for (int i = 0; i < 6000; ++i) body += "\u00e9";  // two bytes each
  RememberWriteAssessment a = AssessRememberWrite(store, rememberArgs("body", body));
  EXPECT_EQ(a, (RememberWriteAssessment{true, "new low-risk project fact", "release-train",
                                        "project", "project"}));
  a = AssessRememberWrite(store, rememberArgs("body", body + "x"));
  EXPECT_EQ(a.Reason, "memory body exceeds the automatic-write budget");

  a = AssessRememberWrite(store, base::CompactJson({{"name", "project/My Fact.md"},
                                                    {"type", "Reference"},
                                                    {"description", "d"},
                                                    {"body", "b"}}));
  EXPECT_EQ(a, (RememberWriteAssessment{true, "new low-risk project fact", "my-fact", "reference",
                                        "project"}));
  a = AssessRememberWrite(
      store, base::CompactJson(
                 {{"name", "global/x"}, {"type", "project"}, {"description", "d"}, {"body", "b"}}));
  EXPECT_EQ(a, (RememberWriteAssessment{false, "global memory requires confirmation", "x",
                                        "project", "global"}));
  EXPECT_EQ(AssessRememberWrite(store, "[]"),
            (RememberWriteAssessment{false, "invalid remember request", "", "", ""}));
  EXPECT_EQ(AssessRememberWrite(Store{}, rememberArgs()).Reason,
            "project memory store is unavailable");
}

}  // namespace
}  // namespace kestovan::memory
