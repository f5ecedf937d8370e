// The storage form of conversation messages and the content digest of a message list: how the
// save protocol decides whether the list in memory and the transcript on disk hold the same
// content, whether one extends the other, and whether the disk still holds what was written last.
//
// The storage form of a message is the message with its creation time zeroed; its storage
// encoding is the transcript line the message writer produces for it (compact, keys in field
// order, "<", ">", "&", U+2028 and U+2029 escaped), without the line feed. The content digest is
// the SHA-256 of every message's storage encoding followed by a line feed.
//
// Pure functions: no state, no locks. Every comparison encodes afresh and stops at the first
// unequal pair. The writer cannot fail (invalid UTF-8 is written as U+FFFD), so neither can these.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "provider/types.h"

namespace kestovan::session {

using provider::Message;

// A content digest: the 32 bytes of a SHA-256.
using Digest = std::array<unsigned char, 32>;

// The message with its creation time set to zero.
Message messageForSessionIdentity(const Message& m);

// Appends the storage encoding of m (no line feed). Does not copy the message.
void AppendStorageEncoding(std::string& out, const Message& m);
std::string StorageEncoding(const Message& m);

struct DigestAndSize {
  // Sum of (storage encoding bytes + 1) over the list.
  int64_t size = 0;
  Digest digest{};
};
// The digest and size continued: `state` holds the hash of messages whose storage form took
// `size` bytes; it is advanced over msgs, and the result covers both.
DigestAndSize continueDigestAndSizeSessionMessages(base::Sha256Hasher& state, int64_t size,
                                                   std::span<const Message> msgs);

DigestAndSize digestAndSizeSessionMessages(std::span<const Message> msgs);
Digest digestSessionMessages(std::span<const Message> msgs);
// 64 lower-case hex digits.
std::string digestString(const Digest& d);

// Whether both messages have the same storage encoding.
bool messagesEqualForStorage(const Message& a, const Message& b);
// Same length and equal for storage pairwise.
bool messagesEqualForStorageList(std::span<const Message> a, std::span<const Message> b);
// Whether msgs starts with prefix (pairwise equal for storage). The empty prefix is a prefix of
// every list.
bool messagesHavePrefix(std::span<const Message> msgs, std::span<const Message> prefix);
// msgs without its first message when that has role "system"; msgs otherwise.
std::span<const Message> messagesWithoutLeadingSystem(std::span<const Message> msgs);
// messagesHavePrefix after dropping a leading system message from each list separately.
bool messagesHavePrefixWithCompatibleSystem(std::span<const Message> msgs,
                                            std::span<const Message> prefix);
// Equal for storage, or equal once a leading system message is dropped from each.
bool messagesCompatibleForStorageBaseline(std::span<const Message> a, std::span<const Message> b);
// The smallest n >= 1 such that the first n messages have content digest d; -1 when none (always
// for an empty list). One pass over the list.
int64_t messagesPrefixDigestDepth(std::span<const Message> msgs, const Digest& d);
// Whether the snapshot extends the content last persisted (digest baseline), possibly under the
// system message the disk list starts with, and the disk list holds at least as many messages as
// that leading part.
bool appendCoversPersistedBaseline(std::span<const Message> snapshot, std::span<const Message> disk,
                                   const Digest& baseline);

}  // namespace kestovan::session
