// File-level work of the legacy session import: recognising transcripts and event logs, copying a
// session kept in the current format, converting a transcript whose tool calls are nested, and
// rebuilding a conversation from a legacy event log.
//
// Nothing here changes a source file, and a target comes into being only by the rename of a
// complete temporary file in its folder. The functions keep no state.
//
// Conversion keeps every record "as read": values are re-emitted by a raw compactor that keeps
// key order and the literal text of numbers. Only assistant records with nested calls are
// rewritten; their members then come out in ascending key order. Lines that are not JSON objects
// are dropped (a transcript line must be a message object, or loading the copy fails).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/types.h"
#include "session/legacy_content.h"

namespace kestovan::migration {

// Whether the file's first 64 bytes, after leading white space, begin with {"role": exactly.
bool isMessageFormat(const std::string& path);

// Whether the event log at path (a "<stem>.events.jsonl" name) is a non-empty log of the current
// schema whose first record the session probe accepts.
bool isNativeSessionEventLog(const std::string& path);

// Loads the source transcript (replaying its event log) and writes the loaded session in full at
// target, with an event log of its own. Load and save errors are returned.
base::Error saveNativeSessionCopy(const std::string& source, const std::string& target,
                                  const session::UserTextRules& rules = {});

// Converts the source transcript into target (folder created 0755) through a ".session.*.tmp"
// file: nested tool calls become flat ones; a malformed or cut-off tail is dropped quietly.
base::Error transformAndCopyJsonl(const std::string& source, const std::string& target);

// The conversation of a legacy event log ("user.message", "model.final", "tool.result" records),
// in log order. Reading stops quietly at the first record that does not decode. Opening the log
// is the only error.
base::Result<std::vector<provider::Message>> reconstructSession(const std::string& path);

// The flat form of one transcript record: the record itself compacted, or, for an assistant
// record whose calls are all nested, its members in ascending key order with the calls
// flattened. Fails when text is not a JSON object.
base::Result<std::string> convertLegacyRecord(std::string_view text);

}  // namespace kestovan::migration
