#include "crashreport/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <typeinfo>

#include "crashreport/crashreport.h"

namespace kestovan::crashreport {

namespace {

constexpr int kMaxFrames = 128;

void stackIgnoreError(void*, const char*, int) {}

// One state for the process, as libbacktrace asks: it caches the debug information it has read.
backtrace_state* stackState() {
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/1, stackIgnoreError, nullptr);
  return state;
}

// A symbol of a function is demangled only with its "_Z" prefix (a C name such as "f" would read
// as the type "float"); a type's name, as typeid gives it, has no prefix.
std::string demangle(const char* symbol, bool type) {
  std::string name = symbol;
  if (type || name.starts_with("_Z")) {
    int status = 0;
    char* text = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    if (status == 0 && text != nullptr) name = text;
    std::free(text);
  }
  constexpr std::string_view kAnonymous = "(anonymous namespace)";
  for (size_t at = name.find(kAnonymous); at != std::string::npos; at = name.find(kAnonymous, at)) {
    name.replace(at, kAnonymous.size(), "{anonymous}");
  }
  return name;
}

struct AddressFrames {
  uintptr_t pcs[kMaxFrames];
  int count = 0;
};

int stackCollect(void* data, uintptr_t pc) {
  auto* frames = static_cast<AddressFrames*>(data);
  // 0 and all ones mark the end of the chain, not a frame.
  if (pc == 0 || pc == UINTPTR_MAX) return 0;
  frames->pcs[frames->count++] = pc;
  return frames->count >= kMaxFrames ? 1 : 0;
}

void stackSymbol(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  if (symbol != nullptr) *static_cast<std::string*>(data) = symbol;
}

// The symbol-table name of pc, or "".
std::string symbolName(uintptr_t pc) {
  std::string symbol;
  backtrace_syminfo(stackState(), pc, stackSymbol, stackIgnoreError, &symbol);
  return symbol;
}

struct FrameLines {
  std::string* out;
  bool named = false;
};

// One (possibly inlined) frame of pc as libbacktrace found it in the debug information.
int stackDebugFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto* lines = static_cast<FrameLines*>(data);
  if (function == nullptr && file == nullptr) return 0;
  std::string name = function != nullptr ? function : symbolName(pc);
  *lines->out += FrameFunctionName(name.empty() ? "?" : name.c_str());
  *lines->out += '\n';
  if (file != nullptr) {
    *lines->out += '\t';
    *lines->out += file;
    *lines->out += ':';
    *lines->out += std::to_string(line);
    *lines->out += '\n';
  }
  lines->named = true;
  return 0;
}

void appendFrame(std::string& out, uintptr_t pc) {
  FrameLines lines{&out};
  backtrace_pcinfo(stackState(), pc, stackDebugFrame, stackIgnoreError, &lines);
  if (lines.named) return;
  if (std::string symbol = symbolName(pc); !symbol.empty()) {
    out += FrameFunctionName(symbol.c_str());
    out += '\n';
    return;
  }
  void* address = reinterpret_cast<void*>(pc);
  if (char** text = ::backtrace_symbols(&address, 1)) {
    out += text[0];
    out += '\n';
    std::free(text);
  }
}

}  // namespace

void InstallStackCapture() {
  (void)stackState();
  // The first unwind loads the unwinder's library; do it now rather than in a crash.
  AddressFrames frames;
  backtrace_simple(stackState(), 0, stackCollect, stackIgnoreError, &frames);
}

[[gnu::noinline]] std::string CaptureStack() {
  AddressFrames frames;
  backtrace_simple(stackState(), 0, stackCollect, stackIgnoreError, &frames);
  std::string out;
  for (int i = 0; i < frames.count; ++i) appendFrame(out, frames.pcs[i]);
  return out;
}

std::string FrameFunctionName(const char* symbol) {
  std::string name = demangle(symbol, false);
  if (name.find('(') == std::string::npos) name += "()";
  return name;
}

std::string TypeName(const std::type_info& type) { return demangle(type.name(), true); }

}  // namespace kestovan::crashreport
