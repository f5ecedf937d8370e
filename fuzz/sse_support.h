// Shared by the fuzz targets of the model clients' stream readers: runs a reader over an
// in-memory body, collects the chunks it sends, and checks the shape every
// reply stream has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "fuzz_support.h"
#include "netclient/http.h"
#include "provider/types.h"

namespace kestovan::fuzz {

// A 200 response whose body is the bytes.
inline netclient::Response StringResponse(std::string_view body) {
  netclient::Response resp;
  resp.status = 200;
  resp.status_text = "200 OK";
  resp.proto = "HTTP/1.1";
  resp.body = netclient::NewStringBody(std::string(body));
  return resp;
}

// Runs read(ctx, out) to its end, then takes every chunk it sent. The channel has room for any
// number of chunks, so the reader runs on this thread (a task per input would cost more than the
// reading itself).
template <class Read>
std::vector<provider::Chunk> CollectChunks(Read read) {
  base::Chan<provider::Chunk> out(SIZE_MAX);
  base::Context ctx = base::Background();
  read(ctx, out);
  std::vector<provider::Chunk> chunks;
  while (auto c = out.TryRecv()) chunks.push_back(std::move(*c));
  return chunks;
}

// Every reply ends with exactly one done or error chunk, has at most one usage chunk, no error
// comes from an exception caught at the top of the task, and every tool-call chunk carries a call.
inline void CheckReplyShape(const std::vector<provider::Chunk>& chunks, std::string_view body) {
  FUZZ_CHECK(!chunks.empty(), "no chunk at all for \"{}\"", Escaped(body));
  int usage = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const provider::Chunk& c = chunks[i];
    const bool terminal = c.Type == provider::ChunkDone || c.Type == provider::ChunkError;
    FUZZ_CHECK(terminal == (i + 1 == chunks.size()), "chunk {} of {} is {} for \"{}\"", i,
               chunks.size(), provider::ChunkTypeName(c.Type), Escaped(body));
    if (c.Type == provider::ChunkUsage) {
      ++usage;
      FUZZ_CHECK(c.Usage != nullptr, "usage chunk without usage");
    }
    if (c.Type == provider::ChunkError) {
      FUZZ_CHECK(c.Err, "error chunk without an error for \"{}\"", Escaped(body));
      FUZZ_CHECK(c.Err.Message().find("internal error") == std::string::npos,
                 "an exception escaped the reader: {} for \"{}\"", c.Err.Message(), Escaped(body));
    }
    if (c.Type == provider::ChunkToolCallStart || c.Type == provider::ChunkToolCallDelta ||
        c.Type == provider::ChunkToolCall) {
      FUZZ_CHECK(c.ToolCall != nullptr, "{} without a call for \"{}\"",
                 provider::ChunkTypeName(c.Type), Escaped(body));
    }
  }
  FUZZ_CHECK(usage <= 1, "{} usage chunks for \"{}\"", usage, Escaped(body));
}

}  // namespace kestovan::fuzz
