// A generated conversation for benchmarks and the request-body tests: tool turns of about 2.5 KB
// a message (user turns, assistant turns with reasoning and two tool calls, and their results) in
// text that keeps a JSON escaper busy (quotes, markup, control and non-ASCII characters), and a
// set of tool schemas. The same arguments always give the same messages.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "provider/types.h"

namespace kestovan::provider::fixture {

// n bytes of varied text, starting at a point of the word list chosen by seed.
inline std::string Filler(size_t n, int seed) {
  static const std::string words =
      "the quick brown fox jumps over the lazy dog while \"quoted\" <tags> & tabs\t and "
      "newlines\n keep the escaper busy; unicode too: héllo wörld ✓ \\ back\x01slash ";
  std::string out;
  out.reserve(n + 4);
  size_t i = static_cast<size_t>(seed) % words.size();
  while (out.size() < n) {
    out += words[i];
    i = (i + 1) % words.size();
  }
  return out;
}

// count messages (2,000 make about 5 MB): groups of a user turn, an assistant turn with reasoning
// and two tool calls, and the two results.
inline std::vector<Message> Transcript(size_t count) {
  std::vector<Message> out;
  out.reserve(count + 3);
  int n = 0;
  while (out.size() < count) {
    Message u;
    u.Role = "user";
    u.Content = Filler(1000, n);
    out.push_back(std::move(u));

    Message a;
    a.Role = "assistant";
    a.Content = Filler(400, n + 1);
    a.ReasoningContent = Filler(800, n + 2);
    for (int k = 0; k < 2; ++k) {
      ToolCall c;
      c.ID = fmt::format("call_{}_{}", n, k);
      c.Name = k == 0 ? "read_file" : "grep";
      c.Arguments = fmt::format(R"({{"path":"src/module_{}/file_{}.cpp","limit":200}})", n, k);
      a.ToolCalls.push_back(std::move(c));
    }
    out.push_back(a);

    for (int k = 0; k < 2; ++k) {
      Message t;
      t.Role = "tool";
      t.ToolCallID = a.ToolCalls[k].ID;
      t.Name = a.ToolCalls[k].Name;
      t.Content = Filler(4150, n + 3 + k);
      out.push_back(std::move(t));
    }
    ++n;
  }
  out.resize(count);
  return out;
}

// A short conversation that reaches every branch of the body writers: system messages first and
// later, images (valid and not), assistant turns with and without text, reasoning, signatures and
// calls, results with images and without text, an orphan result and a call whose result never
// came, truncated arguments, local-only and provider-content messages, and awkward characters.
inline std::vector<Message> Features() {
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  const std::string jpeg = "data:image/jpeg;base64,/9j/4AAQ";
  auto msg = [](std::string role, std::string content) {
    Message m;
    m.Role = std::move(role);
    m.Content = std::move(content);
    return m;
  };
  std::vector<Message> out;
  out.push_back(msg("system", "Be terse. <rules> & \"quotes\" \u2028 line\u2029sep"));
  Message user = msg("user", "Look at these \x7f\x1f tabs\t and ✓");
  user.Images = {png, "https://example.com/x.png", jpeg};
  out.push_back(user);
  Message images_only = msg("user", "");
  images_only.Images = {png};
  out.push_back(images_only);
  out.push_back(msg("system", "A later system message."));
  Message call = msg("assistant", "");
  call.ReasoningContent = "I should read both files.";
  call.ReasoningSignature = "sig-abc";
  call.ToolCalls = {ToolCall{.ID = "c1",
                             .Name = "read",
                             .Arguments = R"({"path": "a.txt"})",
                             .ThoughtSignature = "ts1"},
                    ToolCall{.ID = "c2", .Name = "", .Arguments = R"({"path":"b.txt","n":)"},
                    ToolCall{.ID = "c3", .Name = "list", .Arguments = ""}};
  out.push_back(call);
  Message r2 = msg("tool", "");
  r2.ToolCallID = "c2";
  r2.Name = "read";
  r2.Images = {png, "not a data url"};
  out.push_back(r2);
  Message r1 = msg("tool", "alpha <b> & \"c\"");
  r1.ToolCallID = "c1";
  r1.Name = "read";
  out.push_back(r1);
  Message orphan = msg("tool", "nobody asked");
  orphan.ToolCallID = "zz";
  out.push_back(orphan);
  Message local = msg("user", "not for the model");
  local.LocalOnly = true;
  out.push_back(local);
  Message replaced = msg("user", "raw view");
  replaced.ProviderContent = "the model's view";
  replaced.RawContent = "as typed";
  out.push_back(replaced);
  Message answer = msg("assistant", "Both read.");
  answer.ReasoningContent = "done thinking";
  out.push_back(answer);
  Message named = msg("user", "from a named user");
  named.Name = "alice";
  out.push_back(named);
  Message no_id = msg("assistant", "calling without an id");
  no_id.ToolCalls = {ToolCall{.ID = "", .Name = "grep", .Arguments = R"({"q":"x"})"}};
  out.push_back(no_id);
  out.push_back(msg("assistant", ""));
  out.push_back(msg("user", "last"));
  return out;
}

// count tool schemas with a description and two parameters.
inline std::vector<ToolSchema> Tools(int count = 30) {
  std::vector<ToolSchema> out;
  for (int i = 0; i < count; ++i) {
    ToolSchema t;
    t.Name = fmt::format("tool_{}", i);
    t.Description = Filler(300, i);
    t.Parameters =
        R"({"properties":{"path":{"description":"A path relative to the workspace root","type":"string"},"limit":{"type":"integer"}},"required":["path"],"type":"object"})";
    out.push_back(std::move(t));
  }
  return out;
}

// Tools(3), one without parameters and one with parameters in legacy tuple form, not compact.
inline std::vector<ToolSchema> AwkwardTools() {
  std::vector<ToolSchema> tools = Tools(3);
  tools.push_back(ToolSchema{.Name = "bare", .Description = "", .Parameters = ""});
  tools.push_back(ToolSchema{
      .Name = "tuple",
      .Description = "legacy <tuple> items",
      .Parameters =
          R"({ "type": "array", "items": [ {"type": "string"}, {"type": "number"} ], "x": 1.50 })"});
  return tools;
}

// A request of msgs and tools (none when null).
inline Request MakeRequest(const std::vector<Message>& msgs, const std::vector<ToolSchema>* tools,
                           std::optional<double> temperature, int64_t max_tokens) {
  Request req;
  req.Messages = msgs;
  if (tools != nullptr) req.Tools = *tools;
  req.Temperature = temperature;
  req.MaxTokens = max_tokens;
  return req;
}

}  // namespace kestovan::provider::fixture
