// The stack text of a crash report, taken where the failure is: an uncaught C++ exception reaches
// std::terminate before anything is unwound, so a terminate handler still stands on the throw's
// stack. Frames are named through libbacktrace (function names, and file:line from the debug
// information, inlined calls included) and written as alternating lines
//   <function>(<parameter types, or nothing>)
//   \t<file>:<line>
// which sanitizeStack and topFrame read. A frame without debug information gets its symbol-table
// name and no file line; without a symbol either, the backtrace_symbols text of its address.
#pragma once

#include <string>

namespace kestovan::crashreport {

// Creates the libbacktrace state (once per process; later calls do nothing), so that a crash
// does not have to.
void InstallStackCapture();

// The calling thread's stack, innermost frame first (this function's own frame included: topFrame
// passes over it), at most 128 addresses.
std::string CaptureStack();

// A symbol name as a frame line shows it: demangled when it is a C++ name, with GCC's
// "{anonymous}" for "(anonymous namespace)" so that the text before the first "(" stays the
// function's qualified name.
std::string FrameFunctionName(const char* symbol);

}  // namespace kestovan::crashreport
