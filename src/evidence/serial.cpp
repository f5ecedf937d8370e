#include "evidence/serial.h"

#include <unicode/uchar.h>

#include <charconv>
#include <optional>

#include "base/format.h"

namespace kestovan::evidence {
namespace {

// orderError fills the placeholders with the 1-based number and the quoted content, in that order.
// The text serves the check inside a segment as well as the one between segments.
constexpr std::string_view kCompletedAfterUnfinished =
    "todo {} {} is completed after unfinished work; serial task lists require completed items to "
    "form a prefix";
constexpr std::string_view kInProgressAfterPending =
    "todo {} {} is in_progress after pending work; the current item must be the first unfinished "
    "item";

bool isLevelOne(const TodoItem& t) { return t.Level == 1; }

// Compares the trimmed status, so " completed " equals completed and an empty status equals
// pending.
bool hasStatus(const TodoItem& t, std::string_view status) { return todoStatus(t) == status; }

// A refusal naming the entry at 0-based index i with one of the two ordering texts.
base::Error orderError(std::string_view text, const std::vector<TodoItem>& todos, size_t i) {
  return base::NewError(fmt::format(fmt::runtime(text), i + 1, base::Quote(todos[i].Content)));
}

// The first entry of the segment with the given status (the segment is known to hold one).
size_t firstWithStatus(const std::vector<TodoItem>& todos, const todoSegment& seg,
                       std::string_view status) {
  for (size_t i = seg.head; i < seg.end; ++i) {
    if (hasStatus(todos[i], status)) return i;
  }
  return seg.head;
}

// The state of one segment ("completed", "in_progress", "pending" or "stale"), or its refusal.
base::Error validateSerialSegment(const std::vector<TodoItem>& todos, const todoSegment& seg,
                                  std::string& state) {
  const TodoItem& head = todos[seg.head];
  // With no sub-steps to compare against, the entry's own status is the state of the segment.
  if (seg.end - seg.head == 1) {
    state = todoStatus(head);
    return {};
  }
  // The sub-steps are scanned before the phase's own status is judged, so a wrong order among them
  // is reported ahead of a phase signed off too early.
  std::optional<size_t> first_unfinished;
  bool saw_current = false, saw_pending = false, saw_completed = false;
  for (size_t i = seg.head + 1; i < seg.end; ++i) {
    const std::string st = todoStatus(todos[i]);
    if (st == kTodoCompleted) {
      if (saw_current || saw_pending) return orderError(kCompletedAfterUnfinished, todos, i);
      saw_completed = true;
      continue;
    }
    if (!first_unfinished) first_unfinished = i;
    if (st == kTodoInProgress) {
      if (saw_pending) return orderError(kInProgressAfterPending, todos, i);
      saw_current = true;
    } else {
      saw_pending = true;
    }
  }
  const std::string head_status = todoStatus(head);
  if (head_status == kTodoCompleted || head_status == kTodoInProgress) {
    if (!first_unfinished) {
      state = head_status;
      return {};
    }
    const size_t sub = *first_unfinished;
    const std::string_view text =
        head_status == kTodoCompleted
            ? "phase {} {} is completed but sub-step {} {} is unfinished; complete every "
              "sub-step, then sign the phase off with complete_step"
            : "phase {} {} cannot be in_progress while sub-step {} {} is unfinished; keep the "
              "phase pending, finish its sub-steps in order, then mark the phase in_progress to "
              "sign it off";
    return base::NewError(fmt::format(fmt::runtime(text), seg.head + 1, base::Quote(head.Content),
                                      sub + 1, base::Quote(todos[sub].Content)));
  }
  // The phase itself is pending here, so its sub-steps decide. A current one makes the segment
  // current. Finished ones without a current one make it stale, as in a pending phase over
  // completed, pending. With neither, it is plain pending.
  if (saw_current) {
    state = kTodoInProgress;
  } else if (saw_completed) {
    state = "stale";
  } else {
    state = kTodoPending;
  }
  return {};
}

bool validIndex(const std::vector<TodoItem>& todos, int64_t i) {
  return i >= 0 && static_cast<uint64_t>(i) < todos.size();
}

// Index comes out 1-based, so entry 0 gives 1. Status is the raw field, which may still carry
// white space or be empty.
TodoStepMatch matchAt(const std::vector<TodoItem>& todos, size_t i) {
  const TodoItem& t = todos[i];
  return TodoStepMatch{.Found = true,
                       .Index = static_cast<int64_t>(i) + 1,
                       .Content = t.Content,
                       .Status = t.Status,
                       .ActiveForm = t.ActiveForm};
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t size = 0;
    base::DecodeRune(s, i, size);
    i += size;
  }
  return n;
}

}  // namespace

std::string todoStatus(const TodoItem& item) {
  std::string st = trimText(item.Status);
  if (st.empty()) return std::string(kTodoPending);
  return st;
}

std::vector<todoSegment> serialTodoSegments(const std::vector<TodoItem>& todos) {
  std::vector<todoSegment> segs;
  for (size_t i = 0; i < todos.size();) {
    // Starting one past the head makes each pass move forward, so the segments cover the list
    // without gaps. Levels 0, 1, 1, 0 give [0, 3) and [3, 4). An entry of level 2 ends a run and
    // takes no sub-steps itself.
    size_t end = i + 1;
    if (todos[i].Level == 0) {
      while (end < todos.size() && isLevelOne(todos[end])) ++end;
    }
    segs.push_back({i, end});
    i = end;
  }
  return segs;
}

bool serialSegmentCompleted(const std::vector<TodoItem>& todos, const todoSegment& seg) {
  for (size_t i = seg.head; i < seg.end; ++i) {
    if (!hasStatus(todos[i], kTodoCompleted)) return false;
  }
  return true;
}

// The order of the steps decides which refusal comes first when several rules are broken. It also
// matters for correctness: the segment checks treat whatever is neither completed nor in_progress
// as pending, which holds because unknown statuses were refused in the first loop.
base::Error ValidateSerialTodos(const std::vector<TodoItem>& todos) {
  bool current = false;
  for (size_t i = 0; i < todos.size(); ++i) {
    const std::string st = todoStatus(todos[i]);
    if (st != kTodoPending && st != kTodoInProgress && st != kTodoCompleted) {
      return base::NewError(fmt::format("todo {} {} has invalid status {}", i + 1,
                                        base::Quote(todos[i].Content),
                                        base::Quote(todos[i].Status)));
    }
    if (st == kTodoInProgress) {
      if (current) {
        return base::NewError(fmt::format(
            "todo {} {} is a second in_progress item; serial task lists allow exactly one "
            "current item",
            i + 1, base::Quote(todos[i].Content)));
      }
      current = true;
    }
  }
  if (!todos.empty() && isLevelOne(todos[0])) {
    return base::NewError(fmt::format(
        "todo 1 {} is a level-1 sub-step with no phase above it; add a level-0 phase header or "
        "use level 0",
        base::Quote(todos[0].Content)));
  }

  const std::vector<todoSegment> segs = serialTodoSegments(todos);
  std::vector<std::string> states(segs.size());
  for (size_t s = 0; s < segs.size(); ++s) {
    // Every segment is judged before the walk starts, so a fault inside a late segment wins over a
    // wrong order between earlier ones.
    if (base::Error err = validateSerialSegment(todos, segs[s], states[s])) return err;
  }
  bool current_seen = false, pending_seen = false;
  for (size_t s = 0; s < segs.size(); ++s) {
    const std::string& state = states[s];
    if (state == kTodoCompleted) {
      if (current_seen || pending_seen) {
        return orderError(kCompletedAfterUnfinished, todos, segs[s].head);
      }
    } else if (state == kTodoInProgress) {
      if (pending_seen) {
        // The current item may be a sub-step under a pending phase, so it is looked up instead of
        // naming the segment's head.
        return orderError(kInProgressAfterPending, todos,
                          firstWithStatus(todos, segs[s], kTodoInProgress));
      }
      current_seen = true;
    } else if (state == kTodoPending) {
      pending_seen = true;
    } else {  // stale
      // Finished sub-steps may not follow a current item, so the first of them is named. Without a
      // current item before it, a stale phase counts as pending work and blocks later completed or
      // current segments.
      if (current_seen) {
        return orderError(kCompletedAfterUnfinished, todos,
                          firstWithStatus(todos, segs[s], kTodoCompleted));
      }
      pending_seen = true;
    }
  }
  // The order rules alone would accept a list of nothing but pending entries. A fully completed
  // list passes, because pending_seen stays false.
  if (!todos.empty() && pending_seen && !current_seen) {
    return base::NewError("serial task list has pending work but no in_progress item");
  }
  return {};
}

std::vector<TodoItem> NormalizeSerialTodos(const std::vector<TodoItem>& todos) {
  std::vector<TodoItem> out = todos;
  bool chosen = false;
  // Segments depend on levels alone, so rewriting statuses in the loop leaves the boundaries
  // valid. Finished segments at the front stay as they are, the first unfinished one receives the
  // current item, and everything after it becomes pending, even completed entries.
  for (const todoSegment& seg : serialTodoSegments(out)) {
    if (chosen) {
      for (size_t i = seg.head; i < seg.end; ++i) out[i].Status = kTodoPending;
      continue;
    }
    if (serialSegmentCompleted(out, seg)) continue;
    chosen = true;
    if (seg.end - seg.head == 1) {
      out[seg.head].Status = kTodoInProgress;
      continue;
    }
    bool made_current = false;
    for (size_t i = seg.head + 1; i < seg.end; ++i) {
      if (made_current) {
        out[i].Status = kTodoPending;
      } else if (!hasStatus(out[i], kTodoCompleted)) {
        out[i].Status = kTodoInProgress;
        made_current = true;
      }
    }
    // With every sub-step finished the phase is the next thing to sign off, so it becomes current.
    // Otherwise it must wait as pending, since validation refuses a phase that runs ahead of its
    // sub-steps.
    out[seg.head].Status = made_current ? kTodoPending : kTodoInProgress;
  }
  return out;
}

std::pair<int64_t, bool> FirstUnfinishedSubStep(const std::vector<TodoItem>& todos, int64_t i) {
  if (!validIndex(todos, i) || todos[i].Level != 0 || !validIndex(todos, i + 1) ||
      !isLevelOne(todos[i + 1])) {
    return {-1, false};
  }
  for (size_t j = static_cast<size_t>(i) + 1; j < todos.size() && isLevelOne(todos[j]); ++j) {
    if (!hasStatus(todos[j], kTodoCompleted)) return {static_cast<int64_t>(j), true};
  }
  return {-1, true};
}

bool AdvanceSerialTodo(std::vector<TodoItem>& todos, int64_t i) {
  if (!validIndex(todos, i) || !hasStatus(todos[i], kTodoInProgress)) return false;
  // Both refusals come before the first write, which is what leaves the list unchanged when false
  // is returned.
  if (auto [sub, phase] = FirstUnfinishedSubStep(todos, i); phase && sub >= 0) return false;
  const size_t at = static_cast<size_t>(i);
  todos[at].Status = kTodoCompleted;

  if (isLevelOne(todos[at])) {
    for (size_t j = at + 1; j < todos.size() && isLevelOne(todos[j]); ++j) {
      if (hasStatus(todos[j], kTodoPending)) {
        todos[j].Status = kTodoInProgress;
        return true;
      }
    }
    // The run has no later pending sub-step, so the search goes up to the nearest entry that is
    // not level 1. Testing k before the decrement lets the unsigned index reach 0 and stop there.
    for (size_t k = at; k-- > 0;) {
      if (isLevelOne(todos[k])) continue;
      // The phase of the finished run now awaits its own sign-off.
      if (!hasStatus(todos[k], kTodoCompleted)) todos[k].Status = kTodoInProgress;
      return true;
    }
  }

  // Another entry that is still current must remain the one current item, so no further entry is
  // opened.
  for (const TodoItem& t : todos) {
    if (hasStatus(t, kTodoInProgress)) return true;
  }
  for (size_t j = 0; j < todos.size(); ++j) {
    if (!hasStatus(todos[j], kTodoPending)) continue;
    auto [sub, phase] = FirstUnfinishedSubStep(todos, static_cast<int64_t>(j));
    // A phase with open sub-steps stays pending and its first unfinished sub-step becomes current
    // instead. If that sub-step has some other status than pending, it is left alone.
    if (phase && sub >= 0) {
      if (hasStatus(todos[sub], kTodoPending)) todos[sub].Status = kTodoInProgress;
    } else {
      todos[j].Status = kTodoInProgress;
    }
    break;
  }
  return true;
}

std::string normalizeStepText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    char32_t cp = base::DecodeRune(s, i, size);
    // A genuine U+FFFD takes three bytes in UTF-8, so a size of 1 marks a byte that failed to
    // decode.
    if (cp == 0xFFFD && size == 1) {
      out += s[i];  // an invalid byte is kept as it is
      i += size;
      continue;
    }
    i += size;
    // U+FF13 minus 0xFEE0 gives U+0033, the digit 3. The mapping runs before lower-casing, so
    // full-width capitals are lowered too.
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
    if (u_isUWhiteSpace(static_cast<UChar32>(cp))) continue;
    base::AppendRune(out, cp);
  }
  return lowerText(out);
}

bool sameStepText(std::string_view a, std::string_view b) {
  const std::string na = normalizeStepText(a);
  // Two empty texts are not the same; otherwise entries without an active form would all be taken
  // for one another.
  return !na.empty() && na == normalizeStepText(b);
}

bool stepTextContains(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  const size_t ca = runeCount(a), cb = runeCount(b);
  // Lengths are code points, not bytes, so the limit is equally strict for accented text. "tests"
  // is too short, "thetests" is long enough.
  if ((cb < ca ? cb : ca) <= 5) return false;
  return a.find(b) != std::string_view::npos || b.find(a) != std::string_view::npos;
}

bool textOverlaps(std::string_view a, std::string_view b) {
  return stepTextContains(normalizeStepText(a), normalizeStepText(b));
}

std::pair<int64_t, bool> parseStepIndex(std::string_view normalized) {
  std::string_view s = base::TrimSpace(normalized);
  if (!s.empty() && s.back() == '.') s = base::TrimSpace(s.substr(0, s.size() - 1));
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // std::from_chars accepts a minus but no plus, so the plus is stripped by hand. Without this
    // test "+-3" would come out as -3.
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return {0, false};
  }
  if (s.empty()) return {0, false};
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The number must use up the whole text, which turns away "3a", and a value too large for
  // int64_t sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return {0, false};
  return {n, true};
}

TodoStepMatch matchTodoStep(std::string_view ref, const std::vector<TodoItem>& todos) {
  const std::string norm = normalizeStepText(ref);
  // A number in range wins over text: "2" means the second entry even if another entry's content
  // is "2". A number out of range goes on to the text comparison.
  if (auto [n, ok] = parseStepIndex(norm);
      ok && n >= 1 && static_cast<uint64_t>(n) <= todos.size()) {
    return matchAt(todos, static_cast<size_t>(n - 1));
  }
  for (size_t i = 0; i < todos.size(); ++i) {
    if (sameStepText(todos[i].Content, ref) || sameStepText(todos[i].ActiveForm, ref)) {
      return matchAt(todos, i);
    }
  }
  std::optional<size_t> only;
  for (size_t i = 0; i < todos.size(); ++i) {
    // Content and active form share one condition, so an entry that matches through both counts
    // once and is not taken as ambiguous.
    if (stepTextContains(norm, normalizeStepText(todos[i].Content)) ||
        stepTextContains(norm, normalizeStepText(todos[i].ActiveForm))) {
      if (only) return {};  // ambiguous: names nothing
      only = i;
    }
  }
  return only ? matchAt(todos, *only) : TodoStepMatch{};
}

TodoStepMatch MatchStep(std::string_view ref, const std::vector<TodoItem>& todos) {
  return matchTodoStep(ref, todos);
}

bool sameTodoIdentity(const TodoItem& a, const TodoItem& b) {
  return sameStepText(a.Content, b.Content) || sameStepText(a.ActiveForm, b.ActiveForm);
}

bool sameTodoMatch(const TodoItem& item, const TodoStepMatch& m) {
  return sameStepText(item.Content, m.Content) || sameStepText(item.ActiveForm, m.ActiveForm);
}

bool todoContentRelates(const TodoItem& item, const TodoStepMatch& m) {
  return textOverlaps(item.Content, m.Content) || textOverlaps(item.ActiveForm, m.ActiveForm);
}

std::pair<TodoStepMatch, bool> MatchTodoIdentity(const TodoItem& item,
                                                 const std::vector<TodoItem>& todos) {
  for (size_t i = 0; i < todos.size(); ++i) {
    if (sameTodoIdentity(item, todos[i])) return {matchAt(todos, i), true};
  }
  std::optional<size_t> only;
  for (size_t i = 0; i < todos.size(); ++i) {
    // Content is compared with content and active form with active form, unlike matchTodoStep,
    // which tries its one reference against both.
    if (textOverlaps(item.Content, todos[i].Content) ||
        textOverlaps(item.ActiveForm, todos[i].ActiveForm)) {
      if (only) return {TodoStepMatch{}, false};
      only = i;
    }
  }
  if (!only) return {TodoStepMatch{}, false};
  return {matchAt(todos, *only), true};
}

bool PreservesCompletedTodoPositions(const std::vector<TodoItem>& prev,
                                     const std::vector<TodoItem>& next) {
  for (size_t i = 0; i < prev.size(); ++i) {
    if (!hasStatus(prev[i], kTodoCompleted)) continue;
    if (next.size() <= i || !hasStatus(next[i], kTodoCompleted)) return false;
    // A completed status at the same position is not enough: the lookup must lead from the old
    // entry back to that very index.
    auto [m, found] = MatchTodoIdentity(prev[i], next);
    if (!found || m.Index != static_cast<int64_t>(i) + 1) return false;
  }
  return true;
}

std::vector<TodoStepMatch> IncompleteTodos(const std::vector<TodoItem>& todos) {
  std::vector<TodoStepMatch> out;
  for (size_t i = 0; i < todos.size(); ++i) {
    if (hasStatus(todos[i], kTodoCompleted)) continue;
    TodoStepMatch m = matchAt(todos, i);
    m.Status = todoStatus(todos[i]);
    out.push_back(std::move(m));
  }
  return out;
}

bool previousTodoCompleted(int64_t position, const TodoItem& item,
                           const std::vector<TodoItem>& prev) {
  const auto completedSame = [&](const TodoItem& p) {
    return hasStatus(p, kTodoCompleted) && sameTodoIdentity(item, p);
  };
  if (validIndex(prev, position - 1) && completedSame(prev[position - 1])) return true;
  for (const TodoItem& p : prev) {
    if (completedSame(p)) return true;
  }
  return false;
}

bool completeStepSignsOff(std::string_view step, const TodoStepMatch& todo_step, int64_t position,
                          const std::vector<TodoItem>& todos) {
  if (trimText(step).empty()) return false;
  if (todo_step.Found) {
    if (!validIndex(todos, position - 1)) return false;
    const TodoItem& entry = todos[position - 1];
    if (sameTodoMatch(entry, todo_step)) return true;
    // The same text signs off at once, while a merely related one still needs the step text to
    // name this position. An unrelated one ends here, even if the step gives the right number.
    if (!todoContentRelates(entry, todo_step)) return false;
  }
  const TodoStepMatch m = matchTodoStep(step, todos);
  return m.Found && m.Index == position;
}

}  // namespace kestovan::evidence
