#include "session/session.h"

#include <gtest/gtest.h>

namespace kestovan::session {
namespace {

provider::Message sessMsg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

TEST(SessionTest, AddThenSnapshotIsACopy) {
  Session s;
  s.Add(sessMsg("user", "hi"));
  SharedMessages snap = s.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  snap.push_back(sessMsg("assistant", "x"));
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_EQ(s.Version(), 1u);
}

}  // namespace
}  // namespace kestovan::session
