/*
 * Stores the web view's zoom factor in a small JSON file and serves it to the App's getter and
 * setter. The two directions treat a number out of range differently: saving clamps it, while
 * loading rejects it and the getter falls back to 1.0.
 */
#include "desktop/zoom_factor.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_decode.h"
#include "desktop/app.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"

namespace kestovan::desktop {

std::string zoomFactorPath() {
  return (std::filesystem::path(paths::userSupportDir()) / "desktop-zoom.json").string();
}

std::pair<double, bool> loadZoomFactor() {
  auto text = fileutil::encoding::ReadFileUTF8(zoomFactorPath());
  if (!text) return {0, false};
  auto parsed = base::ParseJson(*text);
  if (!parsed || !parsed->is_object()) return {0, false};
  const base::Json* value = base::jsondecode::Field(*parsed, "zoomFactor");
  if (value == nullptr || !value->is_number()) return {0, false};
  double f = value->get<double>();
  // Written as a negated range test so that NaN fails it too. A stored 3 is rejected, not cut to
  // 2.
  if (!(f >= kZoomMin && f <= kZoomMax)) return {0, false};
  return {f, true};
}

base::Error saveZoomFactor(double factor) {
  // Checked before the clamp, which would turn infinity into 2 and cannot bring NaN into range.
  if (!std::isfinite(factor)) return base::NewError("zoom factor must be a finite number");
  factor = std::clamp(factor, kZoomMin, kZoomMax);
  base::Json j = base::Json::object();
  j["zoomFactor"] = factor;
  // Written atomically, like every state file: a torn write would reset the zoom to 1.
  return fileutil::AtomicWriteFile(base::Background(), zoomFactorPath(), base::CompactJson(j),
                                   0644);
}

double App::GetDesktopZoomFactor() {
  auto [factor, valid] = loadZoomFactor();
  return valid ? factor : 1.0;
}

base::Error App::SetDesktopZoomFactor(double factor) { return saveZoomFactor(factor); }

}  // namespace kestovan::desktop
