// The chat's access to the desktop clipboard and the paste buffers: copies to the system
// clipboard, reads of its text, of the primary selection and of the tmux paste buffer.
//
// The tools are chosen as the clipboard image read chooses them: wl-copy and wl-paste when
// WAYLAND_DISPLAY is set, else xclip, else xsel; each program that does not start or fails makes
// way for the next. Every program runs through the one bounded run of the process layer with the
// process environment for children, and is killed (with what it started) when it has not
// finished within the limit: the chat's runtime joins its commands at quit, so a read that never
// ends (a stale DISPLAY) would hold the exit. The writers xclip, xsel and wl-copy leave a child
// serving the selection; they run with their output on the null device and nothing they leave is
// killed after a clean exit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kestovan::cli {

// How long one clipboard program may run.
inline constexpr base::Duration kClipboardToolTimeout = std::chrono::seconds(3);
// The most text a read keeps.
inline constexpr size_t kClipboardTextLimit = size_t{16} << 20;

struct clipboardOptions {
  base::Duration timeout = kClipboardToolTimeout;
  base::Clock* clock = nullptr;  // null: the real clock
};

// One program with its arguments.
struct clipboardTool {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const clipboardTool&) const = default;
};

enum class clipboardSelection { clipboard, primary };

// The programs tried, in order, for a copy and for a read of a selection, by the environment.
std::vector<clipboardTool> clipboardWriters();
std::vector<clipboardTool> clipboardReaders(clipboardSelection which);

// True when any of SSH_CONNECTION, SSH_CLIENT or SSH_TTY is set to a non-empty value: the
// system clipboard here is not the user's, copies go through the terminal (OSC 52).
bool remoteClipboardSession();

// Puts text on the system clipboard.
base::Error writeSystemClipboard(const base::Context& ctx, std::string_view text,
                                 const clipboardOptions& opts = {});
// The text on the system clipboard (possibly empty).
base::Result<std::string> readSystemClipboard(const base::Context& ctx,
                                              const clipboardOptions& opts = {});
// The primary selection (possibly empty).
base::Result<std::string> readPrimarySelection(const base::Context& ctx,
                                               const clipboardOptions& opts = {});
// The tmux paste buffer ("tmux save-buffer -").
base::Result<std::string> readTmuxBuffer(const base::Context& ctx,
                                         const clipboardOptions& opts = {});

}  // namespace kestovan::cli
