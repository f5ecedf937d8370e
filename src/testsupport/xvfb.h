// A virtual X server for tests: Xvfb started on a free display (it picks the number itself and
// reports it when it accepts connections), in a process group of its own, stopped by the
// destructor. Tests point DISPLAY at display() to use X clipboard tools or windows.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace kestovan::testsupport {

class Xvfb {
 public:
  // Starts the server; null with *why set when it cannot be started (Xvfb not installed, no
  // answer within the bound).
  static std::unique_ptr<Xvfb> Start(std::string* why);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N".
  const std::string& display() const { return display_; }
  // Ends the server and waits for it; any number of times.
  void Stop();

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}

  pid_t pid_;
  std::string display_;
};

}  // namespace kestovan::testsupport
