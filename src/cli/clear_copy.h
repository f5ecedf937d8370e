// The "/clear" confirmation and the "/copy" picker.
#pragma once

#include <string>
#include <vector>

namespace kestovan::cli {

// The chat holds it in clearConfirm while it is open.
struct clearConfirm {
  // The highlighted row: 0 "Clear", 1 "Cancel" (what "/clear" opens with).
  int confirm = 1;
};

// The chat holds it in copyPick while it is open.
struct copyPicker {
  // The parts of the latest answer that can be copied, newest first (never empty).
  std::vector<std::string> parts;
  // The highlighted part.
  int sel = 0;
};

}  // namespace kestovan::cli
