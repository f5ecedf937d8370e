/*
 * Keeps the window bounds in one JSON file and mirrors them in a process-wide copy. A load runs
 * file text through decoding and the range check, and only a state that passes both reaches the
 * copy. A save checks first, then updates the copy and the file under one lock. The closing save
 * takes its state from the copy, so it needs an earlier load or save to have filled it.
 */
#include "desktop/window_state.h"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_decode.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"

namespace kestovan::desktop {

namespace {

// Process-wide: the last known state, and the lock that serialises file writes (taken before
// the last-known lock, never after it).
std::mutex lastKnownMu;
DesktopWindowState lastKnown;
// Tells a process that knows no state yet from one whose state happens to be all zeros.
bool lastKnownSet = false;
std::mutex writeMu;

// Both bounds are inclusive: width 399 with 400 and 100000 gives "window width 399 out of range
// [400, 100000]".
base::Error rangeError(std::string_view what, int64_t v, int64_t lo, int64_t hi) {
  return base::Errorf("window {} {} out of range [{}, {}]", what, v, lo, hi);
}

}  // namespace

std::string windowStatePath() {
  return (std::filesystem::path(paths::userSupportDir()) / "desktop-window.json").string();
}

base::Error validateWindowState(const DesktopWindowState& s) {
  if (s.Width < kWindowMinWidth || s.Width > kWindowMaxExtent) {
    return rangeError("width", s.Width, kWindowMinWidth, kWindowMaxExtent);
  }
  if (s.Height < kWindowMinHeight || s.Height > kWindowMaxExtent) {
    return rangeError("height", s.Height, kWindowMinHeight, kWindowMaxExtent);
  }
  if (s.X < kWindowMinPosition || s.X > kWindowMaxExtent) {
    return rangeError("x", s.X, kWindowMinPosition, kWindowMaxExtent);
  }
  if (s.Y < kWindowMinPosition || s.Y > kWindowMaxExtent) {
    return rangeError("y", s.Y, kWindowMinPosition, kWindowMaxExtent);
  }
  return {};
}

base::Result<DesktopWindowState> parseWindowStateJSON(std::string_view text) {
  namespace jd = base::jsondecode;
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return base::Fail(base::Errorf("decode window state: {}", parsed.error()));
  const base::Json& j = *parsed;
  if (!j.is_object() && !j.is_null()) {
    return base::Fail(base::Errorf("decode window state: {}",
                                   jd::TypeError(j, "", "desktop.DesktopWindowState")));
  }
  // Decoding stops at the first field that fails, since each later step runs only while err is
  // empty, so that field's error is the one reported.
  DesktopWindowState s;
  base::Error err;
  if (!err) err = jd::DecodeInt(jd::Field(j, "width"), s.Width, "DesktopWindowState.width");
  if (!err) err = jd::DecodeInt(jd::Field(j, "height"), s.Height, "DesktopWindowState.height");
  if (!err) err = jd::DecodeInt(jd::Field(j, "x"), s.X, "DesktopWindowState.x");
  if (!err) err = jd::DecodeInt(jd::Field(j, "y"), s.Y, "DesktopWindowState.y");
  if (!err) {
    err = jd::DecodeBool(jd::Field(j, "maximised"), s.Maximised, "DesktopWindowState.maximised");
  }
  if (err) return base::Fail(base::Errorf("decode window state: {}", err));
  // A range error goes back without the decode prefix, so callers see the same text as from a
  // refused save.
  if (base::Error invalid = validateWindowState(s)) return base::Fail(invalid);
  return s;
}

std::string windowStateJSON(const DesktopWindowState& s) {
  base::Json j = base::Json::object();
  j["width"] = s.Width;
  j["height"] = s.Height;
  j["x"] = s.X;
  j["y"] = s.Y;
  j["maximised"] = s.Maximised;
  return base::CompactJson(j);
}

std::pair<DesktopWindowState, bool> loadWindowState() {
  auto text = fileutil::encoding::ReadFileUTF8(windowStatePath());
  if (!text) return {{}, false};
  auto state = parseWindowStateJSON(*text);
  if (!state) return {{}, false};
  rememberWindowState(*state);
  return {*state, true};
}

void rememberWindowState(const DesktopWindowState& state) {
  std::lock_guard lock(lastKnownMu);
  lastKnown = state;
  lastKnownSet = true;
}

// State and flag are copied under one lock, so the pair always belongs together.
std::pair<DesktopWindowState, bool> lastKnownWindowState() {
  std::lock_guard lock(lastKnownMu);
  return {lastKnown, lastKnownSet};
}

base::Error writeWindowState(const DesktopWindowState& state) {
  // The write creates the state folder (0755) when it is missing.
  return fileutil::AtomicWriteFile(base::Background(), windowStatePath(), windowStateJSON(state),
                                   0644);
}

// The check comes before the lock and the copy, so a refused state changes neither memory nor
// file. The copy is set before the write and stays set if the write fails, which leaves
// saveLastKnownWindowState something to write later.
base::Error saveWindowState(const DesktopWindowState& state) {
  if (base::Error err = validateWindowState(state)) return err;
  std::lock_guard lock(writeMu);
  rememberWindowState(state);
  return writeWindowState(state);
}

void saveLastKnownWindowState() {
  // Taken before the copy is read; otherwise a save finishing in between could have its newer file
  // overwritten with the older state.
  std::lock_guard lock(writeMu);
  auto [state, known] = lastKnownWindowState();
  if (known) (void)writeWindowState(state);
}

void resetLastKnownWindowStateForTest() {
  std::lock_guard lock(lastKnownMu);
  lastKnown = {};
  lastKnownSet = false;
}

}  // namespace kestovan::desktop
