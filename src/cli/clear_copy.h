// The "/clear" confirmation and the "/copy" picker.
#pragma once

namespace kestovan::cli {

// The chat holds it in clearConfirm while it is open.
struct clearConfirm {};
// The chat holds it in copyPick while it is open.
struct copyPicker {};

}  // namespace kestovan::cli
