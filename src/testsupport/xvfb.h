// A virtual X server for tests: Xvfb started on a free display (it picks the number itself and
// reports it when it accepts connections), in a process group of its own, stopped by the
// destructor. Tests point DISPLAY at display() to use X clipboard tools or windows. For real
// windows it can also bring a session bus (dbus-daemon) and a window manager (openbox) of its
// own, so each test has a desktop nobody else shares; and for notifications a daemon (dunst) on
// that display and bus whose notifications the test reads back. Nothing reaches the user's own
// session: the programs get this display and this bus only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestovan::testsupport {

class TempDir;

struct XvfbOptions {
  std::string screen = "1280x800x24";  // WIDTHxHEIGHTxDEPTH
  // A session bus and openbox on the display (ready when Start returns).
  bool desktop = false;
  // A notification daemon (dunst) owning org.freedesktop.Notifications on the display and the
  // session bus (started for it without `desktop` too), ready when Start returns. It reads a
  // configuration of the test's own, never the user's.
  bool notifications = false;
};

// A notification as the daemon received it.
struct ShownNotification {
  std::string summary;
  std::string body;
  std::string app_name;
  std::string urgency;  // "low", "normal" or "critical"

  bool operator==(const ShownNotification&) const = default;
};

class Xvfb {
 public:
  // Starts the server; null with *why set when it cannot be started (Xvfb, dbus-daemon, openbox
  // or dunst not installed, no answer within the bound).
  static std::unique_ptr<Xvfb> Start(std::string* why, const XvfbOptions& options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N".
  const std::string& display() const { return display_; }
  // The session bus's address; empty without one.
  const std::string& busAddress() const { return bus_address_; }
  // "DISPLAY=..." and, with a bus, "DBUS_SESSION_BUS_ADDRESS=...": what a program on this
  // desktop needs besides its own environment (notify-send reaches the daemon with it).
  std::vector<std::string> Environ() const;
  // Every notification the daemon has received, oldest first (from `dunstctl history`). Those
  // still on screen are closed first, since the daemon lists closed ones only. Null with *why
  // set without the `notifications` option, or when the daemon does not answer.
  std::optional<std::vector<ShownNotification>> Notifications(std::string* why);
  // Ends the notification daemon, the window manager, the bus and the server and waits for them;
  // any number of times.
  void Stop();

 private:
  Xvfb() = default;

  pid_t pid_ = 0;
  pid_t bus_pid_ = 0;
  pid_t wm_pid_ = 0;
  pid_t notify_pid_ = 0;
  std::string display_;
  std::string bus_address_;
  // The daemon's configuration and log.
  std::unique_ptr<TempDir> dir_;
};

}  // namespace kestovan::testsupport
