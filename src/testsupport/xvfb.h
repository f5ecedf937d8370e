// A virtual X server for tests: Xvfb started on a free display (it picks the number itself and
// reports it when it accepts connections), in a process group of its own, stopped by the
// destructor. Tests point DISPLAY at display() to use X clipboard tools or windows. For real
// windows it can also bring a session bus (dbus-daemon) and a window manager (openbox) of its
// own, so each test has a desktop nobody else shares.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kestovan::testsupport {

struct XvfbOptions {
  std::string screen = "1280x800x24";  // WIDTHxHEIGHTxDEPTH
  // A session bus and openbox on the display (ready when Start returns).
  bool desktop = false;
};

class Xvfb {
 public:
  // Starts the server; null with *why set when it cannot be started (Xvfb, dbus-daemon or
  // openbox not installed, no answer within the bound).
  static std::unique_ptr<Xvfb> Start(std::string* why, const XvfbOptions& options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N".
  const std::string& display() const { return display_; }
  // The session bus's address; empty without one.
  const std::string& busAddress() const { return bus_address_; }
  // "DISPLAY=..." and, with a bus, "DBUS_SESSION_BUS_ADDRESS=...": what a program on this
  // desktop needs besides its own environment.
  std::vector<std::string> Environ() const;
  // Ends the window manager, the bus and the server and waits for them; any number of times.
  void Stop();

 private:
  Xvfb() = default;

  pid_t pid_ = 0;
  pid_t bus_pid_ = 0;
  pid_t wm_pid_ = 0;
  std::string display_;
  std::string bus_address_;
};

}  // namespace kestovan::testsupport
