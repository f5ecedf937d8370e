// The skill manager: every skill of the session by scope, their sources, one skill's details,
// switching skills on and off and deleting a skill's files.
#pragma once

namespace kestovan::cli {

// The manager's state; the chat holds it in skillPick while it is open.
struct skillPicker {};

}  // namespace kestovan::cli
