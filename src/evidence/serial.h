// The serial todo list: a prefix of finished entries, exactly one current entry, then pending
// entries; a level-0 entry is a phase and the level-1 entries right after it are its sub-steps.
// Validation with the refusal texts the model sees, repair into that shape, the advance after a
// sign-off, and the matching of step references and of entries between two lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "evidence/todo.h"

namespace kestovan::evidence {

// The status with white space trimmed, "pending" when that leaves nothing.
std::string todoStatus(const TodoItem& item);

// A segment of the serial segmentation: positions [head, end), 0-based.
struct todoSegment {
  size_t head = 0;
  size_t end = 0;
};
// A level-0 head takes the level-1 entries right after it; any other head stands alone.
std::vector<todoSegment> serialTodoSegments(const std::vector<TodoItem>& todos);
bool serialSegmentCompleted(const std::vector<TodoItem>& todos, const todoSegment& seg);

// Nothing when the list is a valid serial list; otherwise the first refusal in rule order.
base::Error ValidateSerialTodos(const std::vector<TodoItem>& todos);
// A copy repaired into the serial shape; only statuses change.
std::vector<TodoItem> NormalizeSerialTodos(const std::vector<TodoItem>& todos);
// For the phase at 0-based index i with sub-steps: (index of its first unfinished sub-step or -1,
// true); (-1, false) for anything else.
std::pair<int64_t, bool> FirstUnfinishedSubStep(const std::vector<TodoItem>& todos, int64_t i);
// Completes the in-progress entry at 0-based index i and makes the next entry current; false and
// the list unchanged when the entry cannot be signed off.
bool AdvanceSerialTodo(std::vector<TodoItem>& todos, int64_t i);

// Full-width forms mapped to ASCII, white space removed, lower-cased.
std::string normalizeStepText(std::string_view s);
bool sameStepText(std::string_view a, std::string_view b);
// On normalised texts: one contains the other and the shorter has more than 5 code points.
bool stepTextContains(std::string_view a, std::string_view b);
bool textOverlaps(std::string_view a, std::string_view b);
// A 1-based step number in a normalised reference ("3", "3.", "+3"); false for anything else.
std::pair<int64_t, bool> parseStepIndex(std::string_view normalized);

// The entry a step reference names: its number, then same text, then unambiguous containment.
TodoStepMatch matchTodoStep(std::string_view ref, const std::vector<TodoItem>& todos);
TodoStepMatch MatchStep(std::string_view ref, const std::vector<TodoItem>& todos);

bool sameTodoIdentity(const TodoItem& a, const TodoItem& b);
bool sameTodoMatch(const TodoItem& item, const TodoStepMatch& m);
bool todoContentRelates(const TodoItem& item, const TodoStepMatch& m);
// The entry of `todos` that is `item` again: same identity first, else the one related entry.
std::pair<TodoStepMatch, bool> MatchTodoIdentity(const TodoItem& item,
                                                 const std::vector<TodoItem>& todos);
// Every completed entry of prev is completed at the same position in next and is found there.
bool PreservesCompletedTodoPositions(const std::vector<TodoItem>& prev,
                                     const std::vector<TodoItem>& next);
// The unfinished entries in order, with their normalised status.
std::vector<TodoStepMatch> IncompleteTodos(const std::vector<TodoItem>& todos);

// Whether prev holds a completed entry with the identity of `item`; the entry at the 1-based
// `position` is tried first.
bool previousTodoCompleted(int64_t position, const TodoItem& item,
                           const std::vector<TodoItem>& prev);
// Whether one successful complete_step call, with its step text and the todo it located, signs
// off the entry at 1-based `position` of `todos`. The ledger walks its receipts with this.
bool completeStepSignsOff(std::string_view step, const TodoStepMatch& todo_step, int64_t position,
                          const std::vector<TodoItem>& todos);

}  // namespace kestovan::evidence
