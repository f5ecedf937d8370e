// The JSON form in which an event leaves the process: the HTTP event stream, remote session
// events, the machine-readable output of one-shot runs and the desktop's agent messages.
//
// The wire records are copies that keep only what matters for the event's kind; ToWire builds
// them and ToJson writes them with their keys in a fixed order.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "event/event.h"
#include "provider/types.h"

namespace kestovan::eventwire {

// Each record names the JSON keys of its externalizable text fields: long texts that the remote
// protocol may move out of a frame that grows too large. A record that travels whole, with no
// such field, is the event's record under that name.

struct Profile : event::Profile {
  static std::span<const std::string_view> ExternalizableKeys() { return {}; }
  bool operator==(const Profile&) const = default;
};

struct Tool {
  std::string ID;
  std::string Name;
  std::string Args;
  std::string ResolvedName;
  std::string CapabilityID;
  std::string Output;
  std::string Err;
  bool ReadOnly = false;
  bool Truncated = false;
  int64_t DurationMs = 0;
  bool Partial = false;
  int64_t ArgChars = 0;
  bool Refreshed = false;
  std::string ParentID;
  std::string Diff;
  int64_t Added = 0;
  int64_t Removed = 0;
  std::optional<eventwire::Profile> Profile;

  static std::span<const std::string_view> ExternalizableKeys();
  bool operator==(const Tool&) const = default;
};

struct CacheDiagnostics : event::CacheDiagnostics {
  static std::span<const std::string_view> ExternalizableKeys() { return {}; }
  bool operator==(const CacheDiagnostics&) const = default;
};

// The provider usage with its source, session counts and cost.
struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t ReasoningTokens = 0;
  std::string Source;
  std::optional<eventwire::CacheDiagnostics> CacheDiagnostics;
  int64_t SessionCacheHitTokens = 0;
  int64_t SessionCacheMissTokens = 0;
  double Cost = 0;
  std::string Currency;  // a currency symbol
  double CostUsd = 0;

  static std::span<const std::string_view> ExternalizableKeys() { return {}; }
  bool operator==(const Usage&) const = default;
};

// Written with snake_case keys.
struct RecoveryApproval : event::RecoveryApproval {
  static std::span<const std::string_view> ExternalizableKeys() { return {}; }
  bool operator==(const RecoveryApproval&) const = default;
};

// The raw input of the approval request does not travel.
struct Approval {
  std::string ID;
  std::string Tool;
  std::string Subject;
  std::string Reason;
  bool Fresh = false;
  std::string Kind;
  std::optional<RecoveryApproval> Recovery;

  static std::span<const std::string_view> ExternalizableKeys();
  bool operator==(const Approval&) const = default;
};

struct AskOption {
  std::string Label;
  std::string Description;

  static std::span<const std::string_view> ExternalizableKeys();
  bool operator==(const AskOption&) const = default;
};

struct AskQuestion {
  std::string ID;
  std::string Header;
  std::string Prompt;
  std::vector<AskOption> Options;
  bool Multi = false;

  static std::span<const std::string_view> ExternalizableKeys();
  bool operator==(const AskQuestion&) const = default;
};

struct Ask {
  std::string ID;
  std::vector<AskQuestion> Questions;

  static std::span<const std::string_view> ExternalizableKeys() { return {}; }
  bool operator==(const Ask&) const = default;
};

struct Compaction {
  std::string Trigger;
  int64_t Messages = 0;
  std::string Summary;
  std::string Archive;

  static std::span<const std::string_view> ExternalizableKeys();
  bool operator==(const Compaction&) const = default;
};

// The wire form of a guardian verdict; written with snake_case keys.
struct Guardian {
  std::string ID;
  std::string Tool;
  std::string Subject;
  std::string Outcome;
  std::string RiskLevel;
  std::string UserAuthorization;
  std::string Rationale;
  int64_t DurationMs = 0;
  std::optional<eventwire::Usage> Usage;

  static std::span<const std::string_view> ExternalizableKeys();
  bool operator==(const Guardian&) const = default;
};

struct FinalReadiness : event::FinalReadiness {
  static std::span<const std::string_view> ExternalizableKeys() { return {}; }
  bool operator==(const FinalReadiness&) const = default;
};

struct MemoryCitation {
  std::string ID;
  std::string Source;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  std::string Note;
  std::string Kind;

  static std::span<const std::string_view> ExternalizableKeys() { return {}; }
  bool operator==(const MemoryCitation&) const = default;
};

struct Event {
  std::string Kind;  // the kind's wire name
  std::string Text;
  std::string Detail;
  std::string Code;
  std::string Reasoning;
  std::vector<MemoryCitation> MemoryCitations;
  std::string Level;  // "info" or "warn", notices only
  std::optional<eventwire::Tool> Tool;
  std::optional<eventwire::Usage> Usage;
  std::optional<eventwire::Approval> Approval;
  std::optional<eventwire::Ask> Ask;
  std::optional<eventwire::Compaction> Compaction;
  std::optional<eventwire::Guardian> Guardian;
  std::string Err;
  std::string Outcome;
  std::optional<FinalReadiness> Readiness;
  int64_t RetryAttempt = 0;
  int64_t RetryMax = 0;

  static std::span<const std::string_view> ExternalizableKeys();
  bool operator==(const Event&) const = default;
};

// Every externalizable field of an event as a path from the event's root: "text", "tool.args",
// "ask.questions[].options[].description", ... (keys joined by ".", "[]" after a list), derived
// from the records' ExternalizableKeys: the one list the remote protocol's pointer rules read.
std::span<const std::string_view> ExternalizableFields();

// The wire names of all kinds, in kind order.
std::span<const std::string_view> KindNames();
// The wire name of a kind; empty for a kind outside the table.
std::string_view KindName(event::Kind kind);

Event ToWire(const event::Event& e);
// Usage is written with its six token counts only; with a pricing too, with its cost.
Guardian ToWireGuardian(std::string_view id, std::string_view tool, std::string_view subject,
                        std::string_view outcome, std::string_view risk_level,
                        std::string_view user_authorization, std::string_view rationale,
                        int64_t duration_ms, const provider::Usage* usage,
                        const provider::Pricing* pricing);
Ask ToWireAsk(const event::Ask& ask);
// Empty for absent diagnostics.
std::optional<CacheDiagnostics> ToWireCacheDiagnostics(const event::CacheDiagnostics* d);
// Keeps the citations that name a source, an id or a note, in their order.
std::vector<MemoryCitation> ToWireMemoryCitations(
    const std::vector<provider::MemoryCitation>& citations);

base::Json ToJson(const Event& e);
base::Json ToJson(const Tool& t);
base::Json ToJson(const Profile& p);
base::Json ToJson(const Usage& u);
base::Json ToJson(const CacheDiagnostics& d);
base::Json ToJson(const Approval& a);
base::Json ToJson(const RecoveryApproval& r);
base::Json ToJson(const Ask& a);
base::Json ToJson(const AskQuestion& q);
base::Json ToJson(const AskOption& o);
base::Json ToJson(const Compaction& c);
base::Json ToJson(const Guardian& g);
base::Json ToJson(const FinalReadiness& r);
base::Json ToJson(const MemoryCitation& c);

}  // namespace kestovan::eventwire
