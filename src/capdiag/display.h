// Display forms for the capability report: paths relative to the workspace ("<workspace>/...")
// or the home folder ("~/..."), else reduced to "<external>/<base name>"; error texts on one line
// without secrets, search paths, URL paths and queries or absolute paths, at most 400 bytes and
// "…"; commands shown by their program only, URLs by their host only.
//
// Pure functions of their inputs, the working directory and the operating system's home folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::capdiag {

// The display form of path; a blank home means the operating system's home folder.
std::string displayPath(std::string_view path, std::string_view root, std::string_view home);
// One line, secrets and absolute paths replaced, at most 400 bytes (then "…").
std::string sanitizeErrTextWithPaths(std::string_view text, std::string_view root,
                                     std::string_view home);
// sanitizeErrTextWithPaths with blank root and home.
std::string sanitizeErrText(std::string_view text);
// "" for no error, else sanitizeErrText of its message.
std::string sanitizeErr(const base::Error& err);
// Every value after key (matched case-sensitively, anywhere) up to a space, tab, CR, LF, ";" or
// "," becomes "<redacted>".
std::string redactKeyValue(std::string_view text, std::string_view key);
// "bearer <token>" in any letter case becomes "Bearer <redacted>".
std::string redactBearer(std::string_view text);
// Every absolute path token replaced by its display form; every URL (scheme://...) by its scheme,
// "://" and its host with the port ("<url>" without a host).
std::string redactAbsolutePaths(std::string_view text, std::string_view root,
                                std::string_view home);
// The display form of the command's program: the first word after any leading NAME=VALUE
// environment assignments ("" when nothing else is left), a URL by its host only, else its display
// path, with secrets masked; assignments and arguments are never shown.
std::string redactCommandDisplay(std::string_view command, std::string_view root,
                                 std::string_view home);
// The URL's host (with its port), or "<url>".
std::string urlHostOnly(std::string_view url);

}  // namespace kestovan::capdiag
