// Raw-terminal selection menus of the console flows outside the full-screen chat (the setup
// wizard, its provider prompts and manager, the resume picker). selectOne picks one row,
// selectMany ticks several. Both draw an inline menu below the cursor and redraw it in place
// after each key (moving up over their own lines and erasing them), read keys from standard
// input in raw mode, filter the rows with an incremental search after "/", and return positions
// in the list they were given, or errSelectionCancelled.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::cli {

struct menuItem {
  std::string name;
  std::string desc;
};

// "selection cancelled"; callers compare by identity.
const base::Error& errSelectionCancelled();

// Callers pass at least one row.
base::Result<size_t> selectOne(std::string_view title, const std::vector<menuItem>& items);
// The positions of the ticked rows, ascending.
base::Result<std::vector<size_t>> selectMany(std::string_view title,
                                             const std::vector<menuItem>& items);

// The menus over given descriptors (input in raw mode, frames written to out_fd), for tests and
// callers that do not use the standard streams.
base::Result<size_t> selectOneOn(int in_fd, int out_fd, std::string_view title,
                                 const std::vector<menuItem>& items);
base::Result<std::vector<size_t>> selectManyOn(int in_fd, int out_fd, std::string_view title,
                                               const std::vector<menuItem>& items);

// The rows whose lower-cased name or description contains the lower-cased query (all for an
// empty query), in list order; filterIndices gives their positions.
std::vector<menuItem> filterMenuItems(const std::vector<menuItem>& items, std::string_view query);
std::vector<size_t> filterIndices(const std::vector<menuItem>& items, std::string_view query);

// The terminal a menu runs on: the menus over descriptors use the raw terminal; tests and the
// benchmark drive the same menus with scripted keys.
struct menuTerminal {
  // One read of up to 8 bytes, which is one key; "" at the end of input (the menu then ends as
  // cancelled rather than reading again).
  std::function<base::Result<std::string>()> readKey;
  // Writes one whole frame (or the final line feed).
  std::function<base::Error(std::string_view)> write;
  // The window height in terminal rows, measured once before the first frame.
  int height = 24;
  // The window width in terminal columns, measured with the height; each frame line is cut to
  // one column less.
  int width = 80;
};
base::Result<size_t> runSelectOne(const menuTerminal& term, std::string_view title,
                                  const std::vector<menuItem>& items);
base::Result<std::vector<size_t>> runSelectMany(const menuTerminal& term, std::string_view title,
                                                const std::vector<menuItem>& items);

// "\r" ESC "[K", the accent-coloured search glyph, a blank, the query, "_" and "\n".
void renderSearchBar(std::string& out, std::string_view query);
// The terminal's rows on fd; 24 when unknown or below 1.
int termHeight(int fd);
// The terminal's columns on fd; 80 when unknown or below 1.
int termWidth(int fd);

}  // namespace kestovan::cli
