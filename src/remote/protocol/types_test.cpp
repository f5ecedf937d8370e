/*
 * Pins down the two type tables through their public lookups: their sizes, how names and values
 * are matched, the order of the listed values, and the agreement between the error code
 * enumeration and ErrorContracts(). A deliberate change to a checked list or to the number of
 * types has to be made here too.
 */
#include "remote/protocol/types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "remote/protocol/errors.h"

namespace kestovan::remote::protocol {
namespace {

// Also false when the type has no value list at all, so each type given a false expectation below
// has a true one beside it.
bool allowed(std::string_view type, std::string_view value) {
  const std::vector<std::string>* values = EnumValues(type);
  return values != nullptr && std::find(values->begin(), values->end(), value) != values->end();
}

TEST(RemoteTypes, TablesHoldEveryDeclaredType) {
  // Both totals change whenever a type is added to or removed from its table.
  EXPECT_EQ(identifierTypeCount(), 27u);
  EXPECT_EQ(enumerationTypeCount(), 45u);
  for (std::string_view id : {SessionID::kTextTypeName, Cursor::kTextTypeName, JobID::kTextTypeName,
                              CriterionID::kTextTypeName}) {
    EXPECT_TRUE(IsIdentifierType(id)) << id;
    EXPECT_EQ(EnumValues(id), nullptr) << id;
  }
  // Enumerations and plain texts are no identifiers; an unknown type has no restriction.
  EXPECT_FALSE(IsIdentifierType(GoalStatus::kTextTypeName));
  EXPECT_FALSE(IsIdentifierType("string"));
  // Differs from "SessionID" only in case, which is enough to miss.
  EXPECT_FALSE(IsIdentifierType("sessionid"));
  EXPECT_EQ(EnumValues("string"), nullptr);
  EXPECT_EQ(EnumValues(SessionID::kTextTypeName), nullptr);
}

TEST(RemoteTypes, EnumerationValuesAreExactAndOrdered) {
  EXPECT_TRUE(allowed("GoalStatus", "blocked"));
  EXPECT_FALSE(allowed("GoalStatus", "Blocked"));
  EXPECT_FALSE(allowed("GoalStatus", ""));
  // The trailing space counts: values are compared whole, without trimming.
  EXPECT_FALSE(allowed("GoalStatus", "blocked "));

  // Only the request and notification directions, although the method table also knows the
  // broker's.
  ASSERT_NE(EnumValues("Direction"), nullptr);
  // Vector equality covers the order and the number of values, so an extra or moved entry fails
  // too.
  EXPECT_EQ(*EnumValues("Direction"),
            (std::vector<std::string>{"client_to_host_request", "host_to_client_notification"}));

  EXPECT_EQ(*EnumValues("RemoteAction"),
            (std::vector<std::string>{"none", "retry", "reconnect", "resubscribe", "restart_daemon",
                                      "run_command"}));
  EXPECT_EQ(
      *EnumValues("BrokerChunkType"),
      (std::vector<std::string>{"text", "reasoning", "tool_call_start", "tool_call_args_delta",
                                "tool_call", "usage", "done", "error"}));
  EXPECT_EQ(*EnumValues("ContentEncoding"), (std::vector<std::string>{"utf-8"}));
  EXPECT_TRUE(allowed("CatalogKind", "workspaceCatalog"));
  EXPECT_FALSE(allowed("CatalogKind", "workspacecatalog"));
}

TEST(RemoteTypes, ErrorCodesAreTheErrorTableInByteOrder) {
  EXPECT_TRUE(allowed(KestovanErrorCode::kTextTypeName, "QUERY_FAILED"));
  EXPECT_FALSE(allowed(KestovanErrorCode::kTextTypeName, "query_failed"));
  const std::vector<std::string>* codes = EnumValues(KestovanErrorCode::kTextTypeName);
  // ASSERT ends the test here on nullptr, before the pointer is dereferenced below.
  ASSERT_NE(codes, nullptr);
  ASSERT_EQ(codes->size(), 51u);
  // is_sorted accepts equal neighbours, so this checks the order but not that the codes are
  // unique.
  EXPECT_TRUE(std::is_sorted(codes->begin(), codes->end()));
  EXPECT_EQ(codes->front(), "CAPABILITY_UNAVAILABLE");
  EXPECT_EQ(codes->back(), "WORKSPACE_SESSION_MISMATCH");
  const std::vector<ErrorContract> contracts = ErrorContracts();
  // Position i must hold the same code in both lists, which works because the table takes one code
  // per contract, in sequence.
  for (size_t i = 0; i < contracts.size(); ++i) EXPECT_EQ((*codes)[i], contracts[i].KestovanCode);
}

}  // namespace
}  // namespace kestovan::remote::protocol
