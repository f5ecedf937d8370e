// Shared by the tests of the wire client packages: draining chunk channels, and a fixture with a
// local vendor and a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "provider/types.h"
#include "testvendor/testvendor.h"

namespace kestovan::provider::testing {

// Every chunk until the channel closes. Bounded: a stream that does not end fails the test.
inline std::vector<Chunk> Drain(base::Chan<Chunk>& ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  std::vector<Chunk> out;
  while (auto c = ch.Recv(ctx)) out.push_back(std::move(*c));
  EXPECT_FALSE(ctx.Done()) << "the stream did not end";
  return out;
}

// The next chunk, bounded; nullopt when the channel closed (or the bound passed, which fails).
inline std::optional<Chunk> Next(base::Chan<Chunk>& ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  auto c = ch.Recv(ctx);
  EXPECT_FALSE(ctx.Done()) << "no chunk arrived";
  return c;
}

inline std::vector<ChunkType> Types(const std::vector<Chunk>& chunks) {
  std::vector<ChunkType> out;
  for (const Chunk& c : chunks) out.push_back(c.Type);
  return out;
}

// A local vendor for clients to talk to; the fake clock drives stall watchdogs and retry waits.
class VendorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(vendor_.Err()) << vendor_.Err().Message(); }

  // Streams req and returns every chunk; the request must succeed.
  std::vector<Chunk> Run(Provider& p, const Request& req) {
    auto ch = p.Stream(base::Background(), req);
    EXPECT_TRUE(ch) << ch.error().Message();
    if (!ch) return {};
    return Drain(**ch);
  }

  base::FakeClock clock_;
  testvendor::Vendor vendor_;
};

}  // namespace kestovan::provider::testing
