// The error record of install sources: an error of one of ten kinds with a detail text, and the
// follow-up hint the install tool gives the model for each kind.
//
// A kind is a sentinel; an error built by MakeKindError wraps its kind (and an optional cause), so
// callers test the kind of any error however deeply it was wrapped with base::Is, never by text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::installsource {

// The ten kinds, in the order nextForError tests them.
inline const base::Error errAuthRequired =
    base::NewError("install_source: authentication required");
inline const base::Error errRuntimeNotFound =
    base::NewError("install_source: command or runtime not found");
inline const base::Error errTargetExists = base::NewError("install_source: target already exists");
inline const base::Error errLinkEscapesRoots =
    base::NewError("install_source: link target escapes skill roots");
inline const base::Error errHostDenied = base::NewError("install_source: host denied the install");
inline const base::Error errNoInstallableManifest =
    base::NewError("install_source: no installable manifest");
inline const base::Error errManifestInvalid =
    base::NewError("install_source: manifest did not validate");
inline const base::Error errSourceUnreadable =
    base::NewError("install_source: source is not readable");
inline const base::Error errPluginIncompatible =
    base::NewError("install_source: plugin has no compatible capabilities");
inline const base::Error errKindMismatch =
    base::NewError("install_source: kind does not match source");

// One error of a kind. Its text is the kind's text, ": ", then the detail. It wraps the kind and,
// when one was given, the error that caused it (whose text the detail usually repeats), so both
// base::Is(err, kind) and base::As<...>(err) on the cause see through it.
class errKind final : public base::ErrorObject {
 public:
  errKind(base::Error sentinel, std::string detail, base::Error cause = {})
      : sentinel_(std::move(sentinel)), detail_(std::move(detail)), cause_(std::move(cause)) {}

  std::string Message() const override;
  std::vector<base::Error> Causes() const override;

  const base::Error& sentinel() const { return sentinel_; }
  const std::string& detail() const { return detail_; }
  const base::Error& cause() const { return cause_; }
  // The follow-up hint of this error's kind (nextForError of the kind).
  std::string hint() const;

 private:
  base::Error sentinel_;
  std::string detail_;
  base::Error cause_;
};

// An error of kind `sentinel` (one of the ten above) with a detail text and an optional cause.
base::Error MakeKindError(const base::Error& sentinel, std::string detail, base::Error cause = {});

// The hint for the model: the hint of the first kind (in the order above) that err is or wraps;
// errors of no kind, or of a kind without its own hint, get the general hint.
std::string nextForError(const base::Error& err);

// The hint given for errors of no kind.
inline constexpr std::string_view kGeneralErrorHint =
    "Inspect the error, fix the source or environment, then retry.";

}  // namespace kestovan::installsource
