// Status telemetry: the event intake, the start and end of a turn, usage totals with their
// estimated cost, the stored form and its restore, and the status of a session as the status
// request and the status-update notification carry it.
#include "acp/status.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "acp/acp.h"
#include "acp/service.h"
#include "acp/wire.h"
#include "agent/agent.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "event/event.h"
#include "guardian/session.h"
#include "provider/types.h"
#include "secrets/redact.h"

namespace kestovan::acp {

namespace jd = base::jsondecode;

namespace {

// An empty object with room for n members: a status is built for every event that changes it,
// and growing each object member by member was a good part of that cost.
base::Json objectOf(size_t n) {
  // The value has to be an object before get_ref asks for object_t, because nlohmann throws a type
  // error on any other kind. The count is only a capacity, so a member added beyond it costs a
  // regrowth and nothing else.
  base::Json v = base::Json::object();
  v.get_ref<base::Json::object_t&>().reserve(n);
  return v;
}

constexpr std::string_view kDefaultCurrency = "\u00a5";  // "¥", the currency of unlabelled prices

// Sums of counts the vendor reports (or a stored file holds) saturate instead of overflowing.
int64_t addSaturating(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // A signed addition can only overflow when both operands have the same sign, so the sign of b
    // alone tells which end was passed: max + 1 gives max, min + -1 gives min.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// The longest prefix of s of at most limit bytes that does not end inside a character.
std::string_view cutBytes(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  // For "abc¥" (five bytes, the last two being one character) and a limit of 4, s[4] is the second
  // byte of "¥", so the cut moves back to 3 and "abc" is returned. Reading s[cut] is in range
  // because s is longer than limit here.
  size_t cut = limit;
  // s[cut] is the first byte left out; while it continues a character, that character started
  // before the cut and goes too. Three steps at most: longer runs are not one character.
  for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80;
       ++step) {
    --cut;
  }
  // Still on a continuation byte after the walk back means the bytes are not valid UTF-8. There is
  // no character to protect then, so the cut returns to the full limit.
  if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = limit;
  return s.substr(0, cut);
}

// This is a plain substring test without word boundaries: "replanning" contains "planning".
// Callers lower-case the text first, since the comparison is exact.
bool containsWord(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// The phase of a text by its words (rule 2 of a phase event).
std::string phaseOfText(std::string_view text) {
  const std::string lower = base::ToLowerUnicode(trimText(text));
  // The order of the tests decides texts that match several words: "planning before executing" is
  // "planning". Text with none of the words, empty text included, counts as "working".
  if (containsWord(lower, "planning")) return "planning";
  if (containsWord(lower, "executing") || containsWord(lower, "implementing")) {
    return "implementing";
  }
  return "working";
}

// These are the phases a stored record may keep as they are. A phase newly set in beginTurn,
// onEvent or finishTurn has to be added here too, or a restore rewrites it through phaseOfText.
// Keep the array size equal to the number of entries: a spare slot would be an empty view and
// match an empty stored phase.
constexpr std::array<std::string_view, 15> kKnownPhases = {
    "idle",
    "error",
    "paused",
    "working",
    "planning",
    "starting",
    "cancelled",
    "completed",
    "implementing",
    "review_ready",
    "waiting_input",
    "recovery_paused",
    "readiness_paused",
    "checking_readiness",
    "waiting_permission",
};

// The tokens of a usage that were not served from the cache.
int64_t uncachedInputTokens(const provider::Usage& u) {
  // A reported miss count wins. Without any cache figures the whole prompt is uncached; with hits
  // only, the rest is, so 1000 prompt tokens with 300 hits give 700. Hits that reach or exceed the
  // prompt leave 0 rather than a negative count.
  if (u.CacheMissTokens != 0) return u.CacheMissTokens;
  if (u.CacheHitTokens == 0 && u.PromptTokens > 0) return u.PromptTokens;
  if (u.CacheHitTokens > 0 && u.CacheHitTokens < u.PromptTokens) {
    return u.PromptTokens - u.CacheHitTokens;
  }
  return 0;
}

// ---- Decoding the stored form ----------------------------------------------------------------

std::string fieldPath(std::string_view record, std::string_view stack, std::string_view key) {
  // With record "persistedUsageAccumulator", stack "status.turnUsage" and key "events" this gives
  // "Go struct field persistedUsageAccumulator.status.turnUsage.events". The record is the
  // innermost type, the stack the way to it from the outside.
  return fmt::format("Go struct field {}.{}.{}", record, stack, key);
}

// A number of type T from raw JSON text (or a parsed number); wrong kinds and values that do not
// fit fail with the decoder's type error.
template <class T>
base::Error decodeNumber(const base::Json* v, T& out, std::string_view path,
                         std::string_view type) {
  // A missing or null field is no error and leaves out at the value the caller gave it, which is
  // how records lacking a field still load.
  if (v == nullptr || v->is_null()) return {};
  std::string text;
  if (base::IsRawJson(*v)) {
    text = base::RawJsonText(*v);
  } else if (v->is_number()) {
    text = base::CompactJson(*v);
  } else {
    return jd::TypeError(*v, path, type);
  }
  // Both kinds of input go through the same text parse, so one check covers range and form. The
  // whole text must be consumed: for int64, "1.5" stops at the point and fails, and "-1" fails for
  // uint64 because from_chars takes no minus sign for unsigned types. out is written only after
  // success.
  T n{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || ptr != end) return jd::TypeError(*v, path, type);
  out = n;
  return {};
}

// Here record and stack name the place of the object itself and serve the error for a value of the
// wrong kind. Errors in its members are reported under the object's own type name with the same
// stack.
base::Error decodeTurnOutcome(const base::Json* v, KestovanTurnOutcome& out,
                              std::string_view record, std::string_view stack) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) {
    return jd::TypeError(*v, fmt::format("Go struct field {}.{}", record, stack),
                         "acp.KestovanTurnOutcome");
  }
  constexpr std::string_view kRecord = "KestovanTurnOutcome";
  if (base::Error err =
          jd::DecodeString(jd::Field(*v, "kind"), out.Kind, fieldPath(kRecord, stack, "kind"))) {
    return err;
  }
  return jd::DecodeString(jd::Field(*v, "reason"), out.Reason, fieldPath(kRecord, stack, "reason"));
}

base::Error decodeReadiness(const base::Json* v, KestovanFinalReadiness& out,
                            std::string_view record, std::string_view stack) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) {
    return jd::TypeError(*v, fmt::format("Go struct field {}.{}", record, stack),
                         "acp.KestovanFinalReadiness");
  }
  constexpr std::string_view kRecord = "KestovanFinalReadiness";
  // Members are decoded in a fixed order and each step runs only while err is empty, so the first
  // bad member is the one reported.
  base::Error err = jd::DecodeBool(jd::Field(*v, "readyForReview"), out.ReadyForReview,
                                   fieldPath(kRecord, stack, "readyForReview"));
  if (!err) {
    err = jd::DecodeString(jd::Field(*v, "summary"), out.Summary,
                           fieldPath(kRecord, stack, "summary"));
  }
  if (!err) {
    err =
        jd::DecodeStringList(jd::Field(*v, "risks"), out.Risks, fieldPath(kRecord, stack, "risks"));
  }
  return err;
}

base::Error decodeUsage(const base::Json* v, persistedUsageAccumulator& out,
                        std::string_view record, std::string_view stack) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) {
    return jd::TypeError(*v, fmt::format("Go struct field {}.{}", record, stack),
                         "acp.persistedUsageAccumulator");
  }
  constexpr std::string_view kRecord = "persistedUsageAccumulator";
  base::Error err;
  // Once err is set, the remaining calls do nothing, which keeps the first failure. Members
  // decoded before it stay in out, so a caller must drop the record on error, as
  // decodePersistedStatusTelemetry does.
  auto count = [&](std::string_view key, int64_t& field) {
    if (!err)
      err = decodeNumber(jd::Field(*v, key), field, fieldPath(kRecord, stack, key), "int64");
  };
  count("promptTokens", out.PromptTokens);
  count("completionTokens", out.CompletionTokens);
  count("reasoningTokens", out.ReasoningTokens);
  count("cacheHitTokens", out.CacheHitTokens);
  count("cacheMissTokens", out.CacheMissTokens);
  count("events", out.Events);
  count("pricedEvents", out.PricedEvents);
  if (!err) {
    err = decodeNumber(jd::Field(*v, "estimatedCost"), out.EstimatedCost,
                       fieldPath(kRecord, stack, "estimatedCost"), "float64");
  }
  if (!err) {
    err = jd::DecodeString(jd::Field(*v, "currency"), out.Currency,
                           fieldPath(kRecord, stack, "currency"));
  }
  if (!err) {
    err =
        jd::DecodeString(jd::Field(*v, "source"), out.Source, fieldPath(kRecord, stack, "source"));
  }
  return err;
}

base::Json sandboxJson(const SessionSandboxState& s) {
  base::Json v = objectOf(6);
  v["mode"] = s.Mode;
  v["engine"] = s.Engine;
  v["available"] = s.Available;
  v["workspaceRoot"] = s.WorkspaceRoot;
  // Starting from an explicit array makes an empty list appear as [] instead of null.
  base::Json roots = base::Json::array();
  for (const std::string& root : s.WriteRoots) roots.push_back(root);
  v["writeRoots"] = std::move(roots);
  v["networkEnabled"] = s.NetworkEnabled;
  return v;
}

std::string normalizeStatusWorkMode(std::string_view profile) {
  // Case and surrounding space do not matter, so " Economy " gives "economy". Any other profile,
  // an empty one included, is shown as "balanced".
  std::string mode = base::ToLowerUnicode(trimText(profile));
  if (mode == "economy" || mode == "delivery") return mode;
  return "balanced";
}

}  // namespace

// ---- Texts -----------------------------------------------------------------------------------

std::string clipStatusText(std::string_view text, size_t limit) {
  // Redaction comes before the cut: a secret cut in half might no longer be recognised, and its
  // first part would be shown. Trimming also precedes the cut, so leading space does not use up
  // the limit. cutBytes returns a view, hence the copy into a string while redacted is still
  // alive.
  const std::string redacted = secrets::Redact(text);
  return std::string(cutBytes(base::TrimUnicodeSpace(redacted), limit));
}

// The limit holds for each text, not for their sum. The result has as many entries as the input,
// in the same order; a blank text stays in the list as an empty string.
std::vector<std::string> redactStatusTexts(const std::vector<std::string>& texts, size_t limit) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(clipStatusText(t, limit));
  return out;
}

std::string normalizeStatusEffort(const std::optional<std::string>& effort) {
  // A missing override and a blank one both mean "auto". Other values are only trimmed and keep
  // their case.
  if (!effort || isBlank(*effort)) return "auto";
  return trimText(*effort);
}

std::string normalizeStatusPhase(std::string_view source, std::string_view text) {
  // The source outranks the text: an event from "planner" that mentions executing is still
  // "planning". The source is compared with its case, unlike the text.
  const std::string from = trimText(source);
  if (from == "planner") return "planning";
  if (from == "executor") return "implementing";
  return phaseOfText(text);
}

std::string normalizePersistedStatusPhase(std::string_view phase) {
  // Known phases must be matched before the word search, which would turn "completed" or "paused"
  // into "working". An unknown stored phase such as "executing step 2" becomes "implementing".
  const std::string trimmed = trimText(phase);
  for (std::string_view known : kKnownPhases) {
    if (trimmed == known) return trimmed;
  }
  return phaseOfText(trimmed);
}

std::string finalAssistantSummary(const std::shared_ptr<control::Controller>& ctrl) {
  if (!ctrl) return {};
  // The history is held in a local so that the pointer passed on stays valid during the call.
  // Nothing is masked here; finishTurn clips the final text it is given.
  const provider::SharedMessages history = ctrl->History();
  return guardian::lastAssistantText(history.get());
}

// ---- Records ---------------------------------------------------------------------------------

base::Json ToJson(const KestovanTurnOutcome& o) {
  base::Json v = objectOf(2);
  v["kind"] = o.Kind;
  // An empty reason is left out of the object altogether, so a reader must accept a record that
  // has only a kind.
  if (!o.Reason.empty()) v["reason"] = o.Reason;
  return v;
}

base::Json ToJson(const KestovanFinalReadiness& r) {
  base::Json v = objectOf(3);
  v["readyForReview"] = r.ReadyForReview;
  v["summary"] = r.Summary;
  base::Json risks = base::Json::array();
  for (const std::string& risk : r.Risks) risks.push_back(risk);
  v["risks"] = std::move(risks);
  return v;
}

// The keys have to match those decodeUsage reads: a count under another name would load as its
// default without an error. Unlike wire(), this form keeps both event counters, which add() needs
// to go on after a restore.
base::Json ToJson(const persistedUsageAccumulator& u) {
  base::Json v = base::Json::object();
  v["promptTokens"] = u.PromptTokens;
  v["completionTokens"] = u.CompletionTokens;
  v["reasoningTokens"] = u.ReasoningTokens;
  v["cacheHitTokens"] = u.CacheHitTokens;
  v["cacheMissTokens"] = u.CacheMissTokens;
  v["events"] = u.Events;
  v["pricedEvents"] = u.PricedEvents;
  // The writer turns a non-finite cost into null, which reads back as zero.
  v["estimatedCost"] = u.EstimatedCost;
  if (!u.Currency.empty()) v["currency"] = u.Currency;
  if (!u.Source.empty()) v["source"] = u.Source;
  return v;
}

// The keys here are the ones decodePersistedStatusTelemetry looks up. State is stored as it
// stands, because restoreStatusTelemetry recognises an interrupted turn by a stored "running".
base::Json ToJson(const persistedStatusTelemetry& p) {
  base::Json v = base::Json::object();
  v["sequence"] = p.Sequence;
  v["state"] = p.State;
  v["phase"] = p.Phase;
  v["turnOutcome"] = ToJson(p.TurnOutcome);
  v["finalReadiness"] = ToJson(p.FinalReadiness);
  v["turnUsage"] = ToJson(p.TurnUsage);
  v["cumulative"] = ToJson(p.Cumulative);
  if (!p.GoalOverride.empty()) v["goalOverride"] = p.GoalOverride;
  return v;
}

base::Result<persistedStatusTelemetry> decodePersistedStatusTelemetry(const base::Json& v,
                                                                      std::string_view record,
                                                                      std::string_view stack) {
  persistedStatusTelemetry p;
  // A null value counts as an empty record and yields the defaults, while any other non-object is
  // an error.
  if (v.is_null()) return p;
  if (!v.is_object()) {
    return base::Fail(jd::TypeError(v, fmt::format("Go struct field {}.{}", record, stack),
                                    "acp.persistedStatusTelemetry"));
  }
  constexpr std::string_view kRecord = "persistedStatusTelemetry";
  // The nested decoders get the path extended by their own key, so an error deep inside a record
  // still names the full way to the field.
  const std::string nested(stack);
  base::Error err = decodeNumber(jd::Field(v, "sequence"), p.Sequence,
                                 fieldPath(kRecord, stack, "sequence"), "uint64");
  if (!err) {
    err = jd::DecodeString(jd::Field(v, "state"), p.State, fieldPath(kRecord, stack, "state"));
  }
  if (!err) {
    err = jd::DecodeString(jd::Field(v, "phase"), p.Phase, fieldPath(kRecord, stack, "phase"));
  }
  if (!err) {
    err = decodeTurnOutcome(jd::Field(v, "turnOutcome"), p.TurnOutcome, kRecord,
                            nested + ".turnOutcome");
  }
  if (!err) {
    err = decodeReadiness(jd::Field(v, "finalReadiness"), p.FinalReadiness, kRecord,
                          nested + ".finalReadiness");
  }
  if (!err) {
    err = decodeUsage(jd::Field(v, "turnUsage"), p.TurnUsage, kRecord, nested + ".turnUsage");
  }
  if (!err) {
    err = decodeUsage(jd::Field(v, "cumulative"), p.Cumulative, kRecord, nested + ".cumulative");
  }
  if (!err) {
    err = jd::DecodeString(jd::Field(v, "goalOverride"), p.GoalOverride,
                           fieldPath(kRecord, stack, "goalOverride"));
  }
  // A partly decoded record is not returned: either every member was accepted or the caller gets
  // the first error alone.
  if (err) return base::Fail(err);
  return p;
}

// ---- Usage totals ----------------------------------------------------------------------------

usageAccumulator::usageAccumulator(const persistedUsageAccumulator& stored)
    : promptTokens(stored.PromptTokens),
      completionTokens(stored.CompletionTokens),
      reasoningTokens(stored.ReasoningTokens),
      cacheHitTokens(stored.CacheHitTokens),
      cacheMissTokens(stored.CacheMissTokens),
      events(stored.Events),
      pricedEvents(stored.PricedEvents),
      estimatedCost(stored.EstimatedCost),
      currency(stored.Currency),
      source(stored.Source) {}

// Adds the usage of one event. The token counts are summed whether or not a price is known; the
// price part comes last and may be skipped, which leaves events ahead of pricedEvents and makes
// wire() withhold the cost.
void usageAccumulator::add(const provider::Usage* usage, const provider::Pricing* prices,
                           std::string_view from) {
  if (usage == nullptr) return;
  promptTokens = addSaturating(promptTokens, usage->PromptTokens);
  completionTokens = addSaturating(completionTokens, usage->CompletionTokens);
  reasoningTokens = addSaturating(reasoningTokens, usage->ReasoningTokens);
  cacheHitTokens = addSaturating(cacheHitTokens, usage->CacheHitTokens);
  cacheMissTokens = addSaturating(cacheMissTokens, usage->CacheMissTokens);
  events = addSaturating(events, 1);

  // A blank origin counts as "executor". The first label is taken over and a different one turns
  // the source into "mixed", which later events from either origin do not undo.
  std::string label = trimText(from);
  if (label.empty()) label = "executor";
  if (source.empty()) {
    source = std::move(label);
  } else if (source != label) {
    source = "mixed";
  }

  if (prices == nullptr) return;
  std::string unit = trimText(prices->Currency);
  // A blank label and an explicit default currency count as the same unit, so mixing the two does
  // not clear the currency.
  if (unit.empty()) unit = std::string(kDefaultCurrency);
  // The test is on the counter, not on an empty currency, because empty with pricedEvents above 0
  // means that units were mixed. That is also why both values are stored and restored together.
  if (pricedEvents == 0) {
    currency = std::move(unit);
  } else if (currency != unit) {
    currency.clear();  // and it stays empty: no later label matches ""
  }
  // Prices are per million tokens. With 200000 cached tokens at 0.5, 800000 uncached at 2 and
  // 100000 completion tokens at 8, the sum is 2500000 and the cost 2.5. Uncached tokens are
  // derived instead of read from CacheMissTokens, since that count may be 0 when no misses are
  // reported. Reasoning tokens have no term of their own.
  const double cost = (static_cast<double>(usage->CacheHitTokens) * prices->CacheHit +
                       static_cast<double>(uncachedInputTokens(*usage)) * prices->Input +
                       static_cast<double>(usage->CompletionTokens) * prices->Output) /
                      1'000'000;
  estimatedCost += cost;
  pricedEvents = addSaturating(pricedEvents, 1);
}

base::Json usageAccumulator::wire() const {
  base::Json v = objectOf(9);
  v["promptTokens"] = promptTokens;
  v["completionTokens"] = completionTokens;
  v["reasoningTokens"] = reasoningTokens;
  v["cacheHitTokens"] = cacheHitTokens;
  v["cacheMissTokens"] = cacheMissTokens;
  // The sum is formed in double because the counters may be saturated, and adding two such int64
  // values would overflow. 300 hits and 100 misses give a ratio of 0.75; with neither there is no
  // ratio, hence null instead of a division by zero.
  const double cached = static_cast<double>(cacheHitTokens) + static_cast<double>(cacheMissTokens);
  if (cached > 0) {
    v["cacheHitRatio"] = static_cast<double>(cacheHitTokens) / cached;
  } else {
    v["cacheHitRatio"] = nullptr;
  }
  // A cost is shown only if it covers all events in one currency: with three events of which two
  // were priced, the total would be too low, so cost and currency are both null. A non-finite sum
  // is withheld as well.
  const bool priced =
      events > 0 && events == pricedEvents && !currency.empty() && std::isfinite(estimatedCost);
  if (priced) {
    v["estimatedCost"] = estimatedCost;
    v["currency"] = currency;
  } else {
    v["estimatedCost"] = nullptr;
    v["currency"] = nullptr;
  }
  v["usageSource"] = source.empty() ? std::string("executor") : source;
  return v;
}

persistedUsageAccumulator usageAccumulator::persisted() const {
  // Designated initializers must follow the order in which the members are declared, so a new
  // member goes in at its declared place. The constructor from persistedUsageAccumulator is the
  // inverse and needs the same addition.
  return persistedUsageAccumulator{.PromptTokens = promptTokens,
                                   .CompletionTokens = completionTokens,
                                   .ReasoningTokens = reasoningTokens,
                                   .CacheHitTokens = cacheHitTokens,
                                   .CacheMissTokens = cacheMissTokens,
                                   .Events = events,
                                   .PricedEvents = pricedEvents,
                                   .EstimatedCost = estimatedCost,
                                   .Currency = currency,
                                   .Source = source};
}

// ---- The telemetry ---------------------------------------------------------------------------

void statusTelemetry::beginTurn() {
  // Everything that belongs to one turn is reset in a single change; the cumulative totals stay.
  // Clearing goalOverride lets the controller's goal status show again after a cancelled or failed
  // turn. Resetting finalReadiness matters because finishTurn sets ReadyForReview for completed
  // turns only and otherwise keeps what it finds.
  mutate([](statusTelemetry& t) {
    t.state = "running";
    t.phase = "starting";
    t.turnOutcome = KestovanTurnOutcome{};
    t.finalReadiness = KestovanFinalReadiness{};
    t.turnUsage = usageAccumulator{};
    t.goalOverride.clear();
  });
}

// Event intake:
//   tool_dispatch                   phase "implementing", not published
//   usage                           added to the turn and the cumulative totals, "usage"
//   notice "final_readiness"        phase "checking_readiness", "phase"
//   phase                           phase by normalizeStatusPhase, "phase"
//   approval_request / ask_request  "waiting_permission" / "waiting_input", "phase"
// Everything else changes nothing (and does not advance the sequence).
statusEventResult statusTelemetry::onEvent(const event::Event& ev) {
  // Every phase change goes through mutate, so it is made under the lock and advances the
  // sequence, even for the tool dispatch that is not published.
  auto setPhase = [this](std::string phase) {
    mutate([&phase](statusTelemetry& t) { t.phase = std::move(phase); });
  };
  switch (ev.Kind) {
    case event::Kind::ToolDispatch:
      setPhase("implementing");
      return {"phase", false};
    case event::Kind::Usage:
      // Both totals are updated in one change, so a snapshot cannot show a turn that already
      // includes this usage beside a cumulative total that does not.
      mutate([&ev](statusTelemetry& t) {
        t.turnUsage.add(ev.Usage.get(), ev.Pricing.get(), ev.UsageSource);
        t.cumulative.add(ev.Usage.get(), ev.Pricing.get(), ev.UsageSource);
      });
      return {"usage", true};
    case event::Kind::Notice:
      // Notices with any other code leave before mutate is reached and so do not advance the
      // sequence.
      if (ev.Code != "final_readiness") return {};
      setPhase("checking_readiness");
      return {"phase", true};
    case event::Kind::Phase:
      setPhase(normalizeStatusPhase(ev.Source, ev.Text));
      return {"phase", true};
    case event::Kind::ApprovalRequest:
      setPhase("waiting_permission");
      return {"phase", true};
    case event::Kind::AskRequest:
      setPhase("waiting_input");
      return {"phase", true};
    default:
      return {};
  }
}

// Closes the turn and returns the name of the event to report: "completion", "pause" or "error".
// The rules are ordered: cancellation outranks any error, and a blocked goal outranks the error
// that came with it. An error with goal "complete" passes the success rules by and lands in one of
// the error rules.
std::string statusTelemetry::finishTurn(const base::Error& err, bool cancelled,
                                        std::string_view goal_status, std::string_view final_text) {
  // How the turn ended, by the first rule that matches. Texts are prepared before the lock:
  // redaction is the slow part.
  struct ending {
    std::string phase;
    std::string kind;
    std::string reason;
    std::string event;
    std::optional<bool> ready;  // readiness set by the rule; kept otherwise
    std::string goalOverride;
    std::vector<std::string> risks;
  } e;
  const std::string goal = trimText(goal_status);
  // The goal is overridden here because the controller's own status may still be one such as
  // "running"; statusSnapshot prefers the override.
  if (cancelled) {
    e = {.phase = "cancelled",
         .kind = "cancelled",
         .event = "completion",
         .goalOverride = "cancelled"};
  } else if (!err && goal == "complete") {
    e = {.phase = "review_ready", .kind = "completed", .event = "completion", .ready = true};
  } else if (!err && (goal.empty() || goal == "stopped")) {
    e = {.phase = "completed", .kind = "completed", .event = "completion", .ready = true};
  } else if (goal == "blocked") {
    e = {.phase = "paused", .kind = "paused", .reason = "goal blocked", .event = "pause"};
  } else if (const auto* readiness = base::As<agent::FinalReadinessError>(err)) {
    // The two specific error types must be tested before the general err rule, which would
    // otherwise report them as "error" with a failed goal instead of as a pause.
    e = {.phase = "readiness_paused",
         .kind = "paused",
         .reason = clipStatusText(fmt::format("final-answer readiness failed {} times: {}",
                                              readiness->Attempts, readiness->Reason),
                                  kStatusReasonBytes),
         .event = "pause",
         .risks = redactStatusTexts(readiness->Missing, kStatusReasonBytes)};
  } else if (const auto* pause = base::As<agent::RecoveryPauseError>(err)) {
    // Message() is the standard text when the pause brought none of its own.
    e = {.phase = "recovery_paused",
         .kind = "paused",
         .reason = clipStatusText(pause->Message(), kStatusReasonBytes),
         .event = "pause"};
  } else if (err) {
    e = {.phase = "error",
         .kind = "error",
         .reason = clipStatusText(err.Message(), kStatusReasonBytes),
         .event = "error",
         .goalOverride = "failed"};
  } else {
    // Reached without an error when the goal has some other status, for instance "running": the
    // turn is over but the goal is not, so it counts as a pause.
    e = {.phase = "paused", .kind = "paused", .reason = "goal is not complete", .event = "pause"};
  }
  std::string summary = clipStatusText(final_text, kStatusSummaryBytes);
  // All results are set in one change, so no snapshot pairs the new phase with the old outcome.
  // The strings are moved out of summary and e, which must not be read afterwards, apart from
  // e.event, which is left untouched for the return.
  mutate([&](statusTelemetry& t) {
    t.state = "idle";
    t.finalReadiness.Summary = std::move(summary);
    t.finalReadiness.Risks = std::move(e.risks);
    if (e.ready) t.finalReadiness.ReadyForReview = *e.ready;
    t.goalOverride = std::move(e.goalOverride);
    t.phase = std::move(e.phase);
    t.turnOutcome = KestovanTurnOutcome{.Kind = std::move(e.kind), .Reason = std::move(e.reason)};
  });
  return e.event;
}

// Copies all fields under one lock, so they belong to the same sequence number. The caller can
// then build JSON from the copy without holding up the event intake.
statusTelemetrySnapshot statusTelemetry::snapshot() {
  statusTelemetrySnapshot s;
  {
    std::lock_guard lock(mu);
    s.sequence = sequence;
    s.state = state;
    s.phase = phase;
    s.turnOutcome = turnOutcome;
    s.finalReadiness = finalReadiness;
    s.turnUsage = turnUsage;
    s.cumulative = cumulative;
    s.goalOverride = goalOverride;
  }
  // Every text is masked and clipped where it enters (finishTurn, restoreStatusTelemetry), once:
  // a status is taken for every event, and the summary alone may fill 16 KiB.
  return s;
}

// Like snapshot(), but in the stored form; both totals are converted under the same lock, so they
// match the stored sequence.
persistedStatusTelemetry statusTelemetry::persisted() {
  persistedStatusTelemetry p;
  {
    std::lock_guard lock(mu);
    p.Sequence = sequence;
    p.State = state;
    p.Phase = phase;
    p.TurnOutcome = turnOutcome;
    p.FinalReadiness = finalReadiness;
    p.TurnUsage = turnUsage.persisted();
    p.Cumulative = cumulative.persisted();
    p.GoalOverride = goalOverride;
  }
  return p;
}

std::shared_ptr<statusTelemetry> restoreStatusTelemetry(
    const std::optional<persistedStatusTelemetry>& stored) {
  auto t = std::make_shared<statusTelemetry>();
  // Without a stored record the session starts with fresh telemetry, so callers get a usable
  // object in either case.
  if (!stored) return t;
  // Nobody else sees t yet; the lock is taken all the same, as for every field access.
  std::lock_guard lock(t->mu);
  t->sequence = stored->Sequence;
  // No turn can be running right after a restore, whatever the record says; a stored "running" is
  // dealt with further down.
  t->state = "idle";
  t->phase = normalizePersistedStatusPhase(stored->Phase);
  t->turnOutcome = stored->TurnOutcome;
  // An outcome without a kind, as in a record that lacks the field, is shown as "none" instead of
  // an empty string.
  if (t->turnOutcome.Kind.empty()) t->turnOutcome.Kind = "none";
  // A reason read from the file is masked again before it is stored or shown.
  t->turnOutcome.Reason = clipStatusText(t->turnOutcome.Reason, kStatusReasonBytes);
  t->finalReadiness.ReadyForReview = stored->FinalReadiness.ReadyForReview;
  t->finalReadiness.Summary = clipStatusText(stored->FinalReadiness.Summary, kStatusSummaryBytes);
  t->finalReadiness.Risks = redactStatusTexts(stored->FinalReadiness.Risks, kStatusReasonBytes);
  t->turnUsage = usageAccumulator(stored->TurnUsage);
  t->cumulative = usageAccumulator(stored->Cumulative);
  t->goalOverride = stored->GoalOverride;
  // This has to follow the general assignments, since it replaces the phase and the outcome set
  // above. A record stored as running with sequence 41 comes back as 42, "recovery_paused" and not
  // ready for review, so a client that saw 41 can tell that the status changed. The usage totals
  // are kept.
  if (stored->State == "running") {
    // The process ended during a turn.
    // The sequence only grows: it stays at its limit rather than wrapping to 0.
    if (stored->Sequence < std::numeric_limits<uint64_t>::max()) t->sequence = stored->Sequence + 1;
    t->phase = "recovery_paused";
    t->turnOutcome = KestovanTurnOutcome{.Kind = "paused", .Reason = "previous turn interrupted"};
    t->finalReadiness.ReadyForReview = false;
  }
  return t;
}

base::Json statusUpdateParams(std::string_view session_id, std::string_view event,
                              base::Json status) {
  base::Json v = objectOf(5);
  v["schemaVersion"] = kStatusSchemaVersion;
  // The sequence is repeated at the top level and must be read before status is moved into the
  // object below. A status without one, or one that is not an object, gives 0; the contains test
  // also keeps the lookup from inserting a null member.
  v["sequence"] =
      status.is_object() && status.contains("sequence") ? status["sequence"] : base::Json(0);
  v["sessionId"] = std::string(session_id);
  v["event"] = std::string(event);
  v["status"] = std::move(status);
  return v;
}

// ---- The status of a session -----------------------------------------------------------------

base::Json acpSession::statusSnapshot() {
  // The session fields are copied under mu and everything else runs after its release, so the
  // telemetry's lock is not taken inside the session's lock and calls into the controller do not
  // hold it. The shared pointers keep both objects alive meanwhile. The goal is therefore read
  // slightly later than the fields and may be newer.
  std::string sid, model_now, profile, mode;
  std::optional<std::string> effort;
  SessionRuntimeState runtime;
  std::shared_ptr<acpController> controller;
  std::shared_ptr<statusTelemetry> telemetry;
  {
    std::lock_guard lock(mu);
    sid = id;
    controller = ctrl;
    model_now = model;
    effort = effortOverride;
    profile = runtimeProfile;
    mode = modeID;
    runtime = runtimeState;
    telemetry = status;
  }
  statusTelemetrySnapshot snap;
  if (telemetry) {
    snap = telemetry->snapshot();
  } else {
    // A session without telemetry reports the state of a new one, so the result has the same
    // members either way.
    statusTelemetry fresh;
    snap = fresh.snapshot();
  }

  base::Json goal = objectOf(2);
  std::string goal_status = "none";
  std::string objective;
  if (controller) {
    goal_status = trimText(controller->GoalStatus());
    // Only these three statuses are passed on; others, such as "stopped", are shown as "none".
    if (goal_status != "blocked" && goal_status != "running" && goal_status != "complete") {
      goal_status = "none";
    }
    objective = clipStatusText(controller->Goal(), kStatusSummaryBytes);
  }
  // Applied after the filter above on purpose: "cancelled" and "failed" are not among the statuses
  // it lets through.
  if (!snap.goalOverride.empty()) goal_status = snap.goalOverride;
  goal["status"] = goal_status;
  // The objective is left out when there is no controller or its goal is blank after clipping.
  if (!objective.empty()) goal["objective"] = objective;

  std::string phase_now = trimText(snap.phase);
  if (phase_now.empty()) phase_now = "idle";

  base::Json usage = objectOf(2);
  usage["turn"] = snap.turnUsage.wire();
  usage["cumulative"] = snap.cumulative.wire();

  base::Json v = objectOf(15);
  v["schemaVersion"] = kStatusSchemaVersion;
  v["sequence"] = snap.sequence;
  v["sessionId"] = sid;
  // Any state other than exactly "running" is shown as "idle", so the field has just two values.
  v["state"] = snap.state == "running" ? "running" : "idle";
  v["model"] = trimText(model_now);
  v["effort"] = normalizeStatusEffort(effort);
  v["mode"] = normalizeACPCollaborationMode(mode);
  v["workMode"] = normalizeStatusWorkMode(profile);
  // The planner counts as on unless it is explicitly "off"; an empty setting gives "on".
  v["plannerMode"] = base::LowerTrimmed(runtime.PlannerMode) == "off" ? "off" : "on";
  v["goal"] = std::move(goal);
  v["phase"] = std::move(phase_now);
  v["turnOutcome"] = ToJson(snap.turnOutcome);
  v["finalReadiness"] = ToJson(snap.finalReadiness);
  v["sandbox"] = sandboxJson(runtime.Sandbox);
  v["usage"] = std::move(usage);
  return v;
}

}  // namespace kestovan::acp
