#include "crashreport/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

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

struct DebugFrame {
  std::string function;
  std::string file;
  int line = 0;
};

// One frame of pc as libbacktrace found it in the debug information: the calls inlined at pc
// first, innermost first, then the function that holds pc.
int stackDebugFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
  if (function == nullptr && file == nullptr) return 0;
  static_cast<std::vector<DebugFrame>*>(data)->push_back(
      DebugFrame{function ? function : "", file ? file : "", line});
  return 0;
}

void appendFrame(std::string& out, uintptr_t pc) {
  std::vector<DebugFrame> frames;
  backtrace_pcinfo(stackState(), pc, stackDebugFrame, stackIgnoreError, &frames);
  const std::string symbol = symbolName(pc);
  if (!frames.empty()) {
    // Debug information names a function without a linkage name (one in an unnamed namespace,
    // say) by its bare name; the symbol table has the qualified one of the function holding pc.
    DebugFrame& holder = frames.back();
    if (!symbol.empty() && !holder.function.starts_with("_Z")) holder.function = symbol;
    for (const DebugFrame& f : frames) {
      out += FrameFunctionName(f.function.empty() ? "?" : f.function.c_str());
      out += '\n';
      if (!f.file.empty()) out += fmt::format("\t{}:{}\n", f.file, f.line);
    }
    return;
  }
  if (!symbol.empty()) {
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
