/*
 * Turns messages into their storage encoding and builds equality, prefix tests and digests on it.
 * AppendStorageEncoding is the base of them all, so a change to its bytes changes every digest and
 * no longer matches those recorded earlier. The comparisons work pairwise on encodings, while the
 * digest functions hash one line per message. appendCoversPersistedBaseline joins both to relate
 * memory, disk and the last recorded digest.
 */
#include "session/storage.h"

#include <vector>

#include "base/digest.h"

namespace kestovan::session {

namespace {

bool isSystem(const Message& m) { return m.Role == provider::RoleSystem; }

// Encodes into buffers kept by the thread: comparisons and digests run over whole transcripts.
std::string& scratch(int which) {
  // A returned buffer is valid until the same thread asks for the same index again, which clears
  // it. Two encodings needed at once must use different indexes.
  thread_local std::string bufs[2];
  bufs[which].clear();
  return bufs[which];
}

void feed(base::Sha256Hasher& h, const Message& m) {
  std::string& buf = scratch(0);
  AppendStorageEncoding(buf, m);
  // The line feed must match the one in continueDigestAndSizeSessionMessages; otherwise a prefix
  // digest would never equal a digest made there.
  buf += '\n';
  h.Write(buf);
}

}  // namespace

Message messageForSessionIdentity(const Message& m) {
  Message out = m;
  out.CreatedAt = 0;
  return out;
}

void AppendStorageEncoding(std::string& out, const Message& m) {
  // The buffer may already hold text, so the search for the member starts where this message
  // begins.
  const size_t start = out.size();
  provider::AppendMessage(out, m);
  if (m.CreatedAt == 0) return;
  // The writer leaves "createdAt" out for a zero time, so cutting the member out of the line is
  // the encoding of the zeroed copy. Inside strings a quote is always escaped, so the only
  // unescaped `,"createdAt":` is the member itself (it is never the first: "role" comes first).
  static constexpr std::string_view kKey = ",\"createdAt\":";
  const size_t at = out.find(kKey, start);
  if (at == std::string::npos) return;
  size_t end = at + kKey.size();
  // A time before 1970 is negative, so the sign goes too. For -5 the cut covers the 13 bytes of
  // the key and 2 of the value, leaving the next comma or brace in place.
  if (end < out.size() && out[end] == '-') end++;
  while (end < out.size() && out[end] >= '0' && out[end] <= '9') end++;
  out.erase(at, end - at);
}

std::string StorageEncoding(const Message& m) {
  std::string out;
  AppendStorageEncoding(out, m);
  return out;
}

DigestAndSize continueDigestAndSizeSessionMessages(base::Sha256Hasher& state, int64_t size,
                                                   std::span<const Message> msgs) {
  DigestAndSize out;
  out.size = size;
  for (const Message& m : msgs) {
    std::string& buf = scratch(0);
    AppendStorageEncoding(buf, m);
    buf += '\n';
    // The line feed is already in the buffer and is counted: encodings of 40 and 60 bytes add 102.
    out.size += static_cast<int64_t>(buf.size());
    state.Write(buf);
  }
  out.digest = state.Sum();
  return out;
}

DigestAndSize digestAndSizeSessionMessages(std::span<const Message> msgs) {
  base::Sha256Hasher h;
  return continueDigestAndSizeSessionMessages(h, 0, msgs);
}

Digest digestSessionMessages(std::span<const Message> msgs) {
  return digestAndSizeSessionMessages(msgs).digest;
}

std::string digestString(const Digest& d) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

bool messagesEqualForStorage(const Message& a, const Message& b) {
  if (&a == &b) return true;
  std::string& ea = scratch(0);
  AppendStorageEncoding(ea, a);
  // The second buffer is needed because ea still refers to the first.
  std::string& eb = scratch(1);
  AppendStorageEncoding(eb, b);
  return ea == eb;
}

bool messagesEqualForStorageList(std::span<const Message> a, std::span<const Message> b) {
  // At equal lengths a prefix is the whole list. Testing the sizes first avoids encoding lists
  // that can't match.
  return a.size() == b.size() && messagesHavePrefix(a, b);
}

bool messagesHavePrefix(std::span<const Message> msgs, std::span<const Message> prefix) {
  if (msgs.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (!messagesEqualForStorage(msgs[i], prefix[i])) return false;
  }
  return true;
}

std::span<const Message> messagesWithoutLeadingSystem(std::span<const Message> msgs) {
  // Only one message is dropped; a second system message stays and is compared like any other.
  if (!msgs.empty() && isSystem(msgs.front())) return msgs.subspan(1);
  return msgs;
}

bool messagesHavePrefixWithCompatibleSystem(std::span<const Message> msgs,
                                            std::span<const Message> prefix) {
  return messagesHavePrefix(messagesWithoutLeadingSystem(msgs),
                            messagesWithoutLeadingSystem(prefix));
}

bool messagesCompatibleForStorageBaseline(std::span<const Message> a, std::span<const Message> b) {
  return messagesEqualForStorageList(a, b) ||
         messagesEqualForStorageList(messagesWithoutLeadingSystem(a),
                                     messagesWithoutLeadingSystem(b));
}

namespace {

// messagesPrefixDigestDepth over `first` followed by `rest`.
int64_t prefixDigestDepth(const Message* first, std::span<const Message> rest, const Digest& d) {
  base::Sha256Hasher h;
  int64_t n = 0;
  auto step = [&](const Message& m) {
    feed(h, m);
    ++n;
    // The digest is taken after each message while the hash goes on, so one pass tests every
    // prefix and the shortest match wins. The empty prefix is not tested.
    return h.Sum() == d;
  };
  if (first != nullptr && step(*first)) return n;
  for (const Message& m : rest) {
    if (step(m)) return n;
  }
  return -1;
}

}  // namespace

int64_t messagesPrefixDigestDepth(std::span<const Message> msgs, const Digest& d) {
  return prefixDigestDepth(nullptr, msgs, d);
}

bool appendCoversPersistedBaseline(std::span<const Message> snapshot, std::span<const Message> disk,
                                   const Digest& baseline) {
  int64_t n = messagesPrefixDigestDepth(snapshot, baseline);
  if (n == -1 && !snapshot.empty() && !disk.empty() && isSystem(snapshot.front()) &&
      isSystem(disk.front()) && !messagesEqualForStorage(snapshot.front(), disk.front())) {
    // The baseline may have been recorded under the system message the disk still starts with.
    n = prefixDigestDepth(&disk.front(), snapshot.subspan(1), baseline);
  }
  // In that example the disk's 2 messages reach n = 2, so the result is true; a disk holding only
  // A would give false.
  return n != -1 && static_cast<int64_t>(disk.size()) >= n;
}

}  // namespace kestovan::session
