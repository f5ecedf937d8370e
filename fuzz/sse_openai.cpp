// The event decoder of the chat-completions client, fed the lines of a reply body, and the
// splitter of inline "<think>" blocks it uses.
//
// Properties: nothing crashes; lines never deliver a done or error chunk, a failed step says why,
// and finishing a reply delivers only the held text and the tool calls (each with an id), then
// exactly one done chunk; tool-call progress is reported only past its step; the think splitter
// gives the same reasoning and text however its input is cut into pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "provider/openai/stream_decoder.h"
#include "provider/openai/think_splitter.h"

namespace kestovan::fuzz {
namespace {

using provider::Chunk;
using provider::openai::StreamDecoder;

void checkDecoder(std::string_view body) {
  StreamDecoder dec("acme");
  std::vector<Chunk> chunks;
  auto emit = [&](Chunk&& c) {
    chunks.push_back(std::move(c));
    return true;
  };
  StreamDecoder::Step step = StreamDecoder::Step::kContinue;
  std::string_view rest = body;
  while (step == StreamDecoder::Step::kContinue && !rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    step = dec.Line(line, emit);
  }
  FUZZ_CHECK(step != StreamDecoder::Step::kStopped, "stopped though every delivery succeeded");
  if (step == StreamDecoder::Step::kFailed) {
    FUZZ_CHECK(dec.Err(), "failed step without an error for \"{}\"", Escaped(body));
  } else {
    FUZZ_CHECK(!dec.Err(), "error {} after a step that did not fail", dec.Err().Message());
  }
  for (const Chunk& c : chunks) {
    FUZZ_CHECK(c.Type != provider::ChunkDone && c.Type != provider::ChunkError &&
                   c.Type != provider::ChunkToolCall,
               "a line delivered {} for \"{}\"", provider::ChunkTypeName(c.Type), Escaped(body));
    FUZZ_CHECK(dec.Delivered(), "chunks delivered but Delivered() is false");
    if (c.Type == provider::ChunkToolCallDelta) {
      FUZZ_CHECK(c.ToolCall != nullptr, "progress without a call");
      FUZZ_CHECK(c.ArgChars >= provider::openai::kToolProgressStep,
                 "tool-call progress reported at {} bytes", c.ArgChars);
    }
  }
  if (step == StreamDecoder::Step::kFailed) return;

  std::vector<Chunk> tail;
  bool finished = dec.Finish([&](Chunk&& c) {
    tail.push_back(std::move(c));
    return true;
  });
  FUZZ_CHECK(finished, "Finish failed though every delivery succeeded");
  FUZZ_CHECK(!tail.empty() && tail.back().Type == provider::ChunkDone,
             "Finish did not end with a done chunk for \"{}\"", Escaped(body));
  for (size_t i = 0; i + 1 < tail.size(); ++i) {
    const Chunk& c = tail[i];
    FUZZ_CHECK(c.Type == provider::ChunkText || c.Type == provider::ChunkReasoning ||
                   c.Type == provider::ChunkToolCall,
               "Finish delivered {} before its end", provider::ChunkTypeName(c.Type));
    if (c.Type == provider::ChunkToolCall) {
      FUZZ_CHECK(c.ToolCall != nullptr && !c.ToolCall->ID.empty(), "a finished call without id");
    }
  }
}

provider::openai::SplitParts splitAll(const std::vector<std::string_view>& pieces) {
  provider::openai::ThinkSplitter s;
  provider::openai::SplitParts all;
  auto add = [&](provider::openai::SplitParts p) {
    all.reasoning += p.reasoning;
    all.text += p.text;
  };
  for (std::string_view p : pieces) add(s.push(p));
  add(s.flush());
  return all;
}

void checkSplitter(std::string_view text) {
  auto whole = splitAll({text});
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
  auto piecewise = splitAll(bytes);
  FUZZ_CHECK(whole.reasoning == piecewise.reasoning && whole.text == piecewise.text,
             "think splitter: \"{}\" whole gives (\"{}\", \"{}\"), byte by byte (\"{}\", \"{}\")",
             Escaped(text), Escaped(whole.reasoning), Escaped(whole.text),
             Escaped(piecewise.reasoning), Escaped(piecewise.text));
}

void run(std::string_view body) {
  checkDecoder(body);
  if (body.size() <= 4096) checkSplitter(body);
}

}  // namespace
}  // namespace kestovan::fuzz

KESTOVAN_FUZZ_ENTRY(kestovan::fuzz::run)
