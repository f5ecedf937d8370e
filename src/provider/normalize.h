// Clean-up of a message list before it is sent to a model (ModelMessages, SanitizeToolPairing) or
// after a transcript is loaded (NormalizeSessionMessages): every tool call is followed by exactly
// one result and carries valid JSON arguments, also after a turn was interrupted before its tools
// completed or a transcript was saved in an older form.
//
// These run on every model step over the whole transcript, so each first checks, without copying,
// whether anything needs to change and otherwise hands back the input list itself.
//
//   const auto& msgs = SanitizeToolPairing(req.Messages);  // borrows req.Messages when clean
//   for (const Message& m : msgs) ...
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/types.h"

namespace kestovan::provider {

// The content of the result that stands in for a tool call whose result never came.
inline constexpr std::string_view InterruptedToolResult =
    "[no result: the previous turn was interrupted before this tool call completed]";

// The result of a clean-up, read like a const std::vector<Message>. It is one of:
//  - the caller's list itself (Borrowed(): nothing had to change);
//  - a list owned here (the input was handed over by value, or a list was built);
//  - a view: the caller's unchanged messages in place, plus the few messages that had to change
//    or be added, owned here. A clean-up of a list the caller keeps never copies its messages.
// A borrowed list or a view refers to the caller's messages, which must outlive it (and stay
// unmodified). Move-only.
class MessageList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using pointer = const Message*;
    using reference = const Message&;

    Iterator() = default;
    Iterator(const MessageList* list, size_t i) : list_(list), i_(i) {}
    const Message& operator*() const { return (*list_)[i_]; }
    const Message* operator->() const { return &(*list_)[i_]; }
    Iterator& operator++() {
      i_++;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      i_++;
      return old;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const MessageList* list_ = nullptr;
    size_t i_ = 0;
  };
  using value_type = Message;
  using const_iterator = Iterator;
  using iterator = Iterator;
  using size_type = size_t;

  MessageList() = default;
  MessageList(MessageList&&) = default;
  MessageList& operator=(MessageList&&) = default;
  MessageList(const MessageList&) = delete;
  MessageList& operator=(const MessageList&) = delete;

  // The caller's list itself.
  static MessageList Borrow(const std::vector<Message>& list);
  // A list owned here; changed tells whether the clean-up changed anything.
  static MessageList Own(std::vector<Message> list, bool changed);

  size_t size() const {
    return kind_ == Kind::kView       ? view_.size()
           : kind_ == Kind::kBorrowed ? borrowed_->size()
                                      : owned_.size();
  }
  bool empty() const { return size() == 0; }
  const Message& operator[](size_t i) const {
    return kind_ == Kind::kView       ? *view_[i]
           : kind_ == Kind::kBorrowed ? (*borrowed_)[i]
                                      : owned_[i];
  }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  // The messages as a vector. Free for a borrowed or owned list; a view copies its messages into
  // a vector kept here on the first call (iterate the list itself to avoid that).
  const std::vector<Message>& get() const;
  operator const std::vector<Message>&() const { return get(); }  // NOLINT: reads as the list

  // True when the clean-up changed something; for chained clean-ups, when any step did.
  bool Changed() const { return changed_; }
  // True when this is the caller's list itself.
  bool Borrowed() const { return kind_ == Kind::kBorrowed; }
  // The list as a value: moved out when owned, copied otherwise.
  std::vector<Message> Take() &&;

 private:
  friend struct MessageListAccess;
  enum class Kind { kOwned, kBorrowed, kView };

  Kind kind_ = Kind::kOwned;
  bool changed_ = false;
  const std::vector<Message>* borrowed_ = nullptr;
  std::vector<Message> owned_;
  // A view: pointers to the caller's messages or to patches_ (a list: element addresses stay put
  // when the list is moved or spliced).
  std::vector<const Message*> view_;
  std::list<Message> patches_;
  mutable std::optional<std::vector<Message>> materialized_;
};

// The model's view of a transcript: local-only messages left out, ProviderContent (when set)
// replacing Content, ProviderContent and RawContent cleared. The input itself when no message is
// local-only or carries RawContent or ProviderContent.
MessageList ModelMessages(const std::vector<Message>& msgs);
MessageList ModelMessages(std::vector<Message>&& msgs);
MessageList ModelMessages(MessageList&& msgs);

// The list a wire client sends (request mode): local-only messages dropped, each tool call's name
// backfilled from its result when missing, truncated arguments closed (or "{}"), the results of
// each tool turn put in call order with the call's id and name, a placeholder result for each call
// that has none, and results that pair with no call dropped.
MessageList NormalizeMessages(const std::vector<Message>& msgs);
MessageList NormalizeMessages(std::vector<Message>&& msgs);
MessageList NormalizeMessages(MessageList&& msgs);
// The same as NormalizeMessages.
MessageList SanitizeToolPairing(const std::vector<Message>& msgs);
MessageList SanitizeToolPairing(std::vector<Message>&& msgs);
MessageList SanitizeToolPairing(MessageList&& msgs);

// The session mode, used on a loaded transcript: like NormalizeMessages, but nothing is dropped or
// reordered; names are backfilled, arguments repaired and placeholders added after the results a
// tool turn has. Changed() of the result says whether the transcript needed any repair (a loader
// then keeps the list as read and marks the session for a full write).
MessageList NormalizeSessionMessages(const std::vector<Message>& msgs);
MessageList NormalizeSessionMessages(std::vector<Message>&& msgs);
MessageList NormalizeSessionMessages(MessageList&& msgs);

// Whether text is one JSON value (surrounding white space allowed) under the grammar of every
// JSON reader (base/json.h), so that whatever passes reads the same everywhere.
bool ValidJSON(std::string_view text);

// The closed form of a JSON text cut off part way: an open string closed, a trailing comma dropped,
// "null" after a trailing colon, and the open arrays and objects closed. "{}" when that is still
// not valid JSON.
std::string CloseTruncatedJSON(std::string_view text);

}  // namespace kestovan::provider
