// Transcripts of a realistic shape for benchmarks of session listings and readers.
#pragma once

#include <string>

#include "provider/types.h"

namespace kestovan::bench {

// A transcript of n messages in the JSON-lines form: user turns, assistant replies with a tool
// call, tool results of tool_bytes (about 1 KiB by default).
inline std::string SessionTranscript(int session, int n, size_t tool_bytes = 1000) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    provider::Message m;
    switch (i % 3) {
      case 0:
        m.Role = "user";
        m.Content = "session " + std::to_string(session) + ": please look at file " +
                    std::to_string(i) + std::string(120, 'u');
        break;
      case 1:
        m.Role = "assistant";
        m.Content = std::string(300, 'a');
        m.ToolCalls = {{.ID = "call_" + std::to_string(i),
                        .Name = "read_file",
                        .Arguments = R"({"path":"src/f)" + std::to_string(i) + R"(.cpp"})"}};
        break;
      default:
        m.Role = "tool";
        m.ToolCallID = "call_" + std::to_string(i - 1);
        m.Name = "read_file";
        m.Content = std::string(tool_bytes, 't');
        break;
    }
    m.CreatedAt = 1765000000000 + i;
    out += provider::MarshalMessage(m);
    out += '\n';
  }
  return out;
}

}  // namespace kestovan::bench
