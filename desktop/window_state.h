// The window's size, position and maximised state across restarts: "desktop-window.json" in the
// state folder, one compact JSON object {"width", "height", "x", "y", "maximised"}. A file that
// is missing, unreadable, undecodable or out of range counts as absent. The last state known in
// this process (read or saved) is kept process-wide and written at background close and
// shutdown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kestovan::desktop {

struct DesktopWindowState {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t X = 0;
  int64_t Y = 0;
  bool Maximised = false;

  bool operator==(const DesktopWindowState&) const = default;
};

inline constexpr int64_t kWindowMinWidth = 400;
inline constexpr int64_t kWindowMinHeight = 300;
inline constexpr int64_t kWindowMinPosition = -100;
inline constexpr int64_t kWindowMaxExtent = 100000;

std::string windowStatePath();

// The first of "window width %d out of range [%d, %d]", then height, x, y.
base::Error validateWindowState(const DesktopWindowState& state);
// Decodes (keys in any letter case, unknown keys ignored, a missing key 0) and validates;
// "decode window state: %w" when the text is not such an object.
base::Result<DesktopWindowState> parseWindowStateJSON(std::string_view text);
// The compact JSON text in field order.
std::string windowStateJSON(const DesktopWindowState& state);

// Reads the file (any text encoding); a valid state is remembered and returned with true.
std::pair<DesktopWindowState, bool> loadWindowState();
void rememberWindowState(const DesktopWindowState& state);
std::pair<DesktopWindowState, bool> lastKnownWindowState();
// Creates the state folder and writes the file atomically (mode 0644).
base::Error writeWindowState(const DesktopWindowState& state);
// Validates, then under the write lock remembers and writes the state.
base::Error saveWindowState(const DesktopWindowState& state);
// Under the write lock writes the last known state, if any; failures are ignored.
void saveLastKnownWindowState();

// Tests only: forgets the last known state.
void resetLastKnownWindowStateForTest();

}  // namespace kestovan::desktop
