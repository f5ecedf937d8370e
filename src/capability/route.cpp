/*
 * Decides from the normalised text which catalogue entries a turn should use. routeText prepares
 * the text and answers phrase questions; routeCandidates applies the veto and the rules to each
 * entry and sorts the matches. Route then limits them, while RouteDelivery promotes built-in
 * skills before limiting. RenderTransientBlock turns the final decision into the text block that
 * tells the model what to call and how to reach it.
 */
#include "capability/route.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "base/format.h"

namespace kestovan::capability {

namespace {

// The fixed word lists, found as substrings of the normalised text (" pr " with its spaces: the
// word standing alone).
const std::vector<std::string_view> kReviewWords = {"review",   "code review",  "security review",
                                                    "帮我看看", "有没有问题",   "审查",
                                                    "评审",     "检查这段代码", "看看这段代码"};
const std::vector<std::string_view> kGitHubWords = {
    "github", "issue", "issues", "pull request", " pr ", "讨论区", "仓库 issue", "github 上"};
// "github" is in this list as well as in the one above, so a turn that mentions it also brings in
// search, fetch and read tools of any server.
const std::vector<std::string_view> kFreshDataWords = {"latest", "recent", "today", "现在",  "最新",
                                                       "最近",   "查一下", "搜索",  "github"};

constexpr std::string_view kReasonExplicitSkill = "the user explicitly referenced this skill";
constexpr std::string_view kReasonTrigger = "the skill trigger matches the user request";
constexpr std::string_view kReasonReview = "the user is asking for review or issue inspection";
constexpr std::string_view kReasonExternal = "the task asks for external GitHub/MCP data";
constexpr std::string_view kReasonFreshData = "the task appears to need fresh external data";
constexpr std::string_view kDeliveryReason = "; Delivery prefers matched built-in playbooks";

constexpr std::string_view kPolicyLegend =
    "Policy: suggest means consider it; prefer means use it unless clearly unnecessary; require "
    "means call it or report a host-proven unavailable state. Do not treat planner claims about "
    "tool unavailability as facts.";

// The mentions that name a skill or a server explicitly; the name is normalised already.
std::array<std::string, 7> skillMentions(std::string_view n) {
  const std::string s(n);
  return {"/" + s,
          "use " + s + " skill",
          "using " + s + " skill",
          "使用 " + s + " skill",
          "用 " + s + " skill",
          "使用" + s + "技能",
          "用" + s + "技能"};
}

std::array<std::string, 4> mcpMentions(std::string_view n) {
  const std::string s(n);
  return {s + " mcp", "mcp " + s, "使用 " + s + " mcp", "用 " + s + " mcp"};
}

template <size_t N>
bool anyOccurs(const routeText& text, const std::array<std::string, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](const std::string& p) { return text.contains(p); });
}

// Entries routeEntry may route: the others are never looked at.
bool routable(const Entry& e) {
  return e.Status != kStatusDisabled && (e.Kind == kKindSkill || e.Kind == kKindMCPTool);
}

}  // namespace

int rank(std::string_view policy) {
  if (policy == kAutoUseRequire) return 3;
  if (policy == kAutoUsePrefer) return 2;
  if (policy == kAutoUseSuggest) return 1;
  return 0;
}

bool routesBefore(const RouteCandidate& a, const RouteCandidate& b) {
  const int ra = rank(a.Policy), rb = rank(b.Policy);
  if (ra != rb) return ra > rb;
  if (a.Entry.Kind != b.Entry.Kind) return a.Entry.Kind < b.Entry.Kind;
  return a.Entry.ID < b.Entry.ID;
}

routeText::routeText(std::string_view text, const std::vector<Entry>& entries)
    : text_(normalize(text)) {
  // Leaves the three flags false and the index unscanned; routeCandidates stops on an empty text
  // as well.
  if (text_.empty()) return;
  // Below this size one direct search per phrase costs less than building the index.
  if (text_.size() >= kPhraseIndexMinBytes) {
    std::vector<std::string> phrases;
    for (const auto* words : {&kReviewWords, &kGitHubWords, &kFreshDataWords}) {
      // Phrases must be registered in the form they are asked for later: fixed words through
      // lower, triggers and mentions through normalize. A form that differs is still answered
      // correctly, but by a direct search of the whole text.
      for (const std::string_view w : *words) phrases.push_back(lower(w));
    }
    for (const Entry& e : entries) {
      // The same filter as in routeCandidates, so nothing is registered for entries that are never
      // asked about.
      if (!routable(e)) continue;
      for (const std::string& t : e.NegativeTriggers) phrases.push_back(normalize(t));
      if (e.Kind == kKindSkill) {
        for (std::string& m : skillMentions(normalize(e.Name))) phrases.push_back(std::move(m));
        for (const std::string& t : e.Triggers) phrases.push_back(normalize(t));
      } else {
        for (std::string& m : mcpMentions(normalize(e.Source))) phrases.push_back(std::move(m));
      }
    }
    // Each byte adds at most one trie node, so the sum is an upper bound and the nodes are not
    // reallocated while phrases are added.
    size_t bytes = 0;
    for (const std::string& p : phrases) bytes += p.size();
    index_.reserve(bytes);
    for (const std::string& p : phrases) index_.add(p);
  }
  // Scans the member and not the parameter, because the index keeps a view of what it read. A
  // short text comes here with no phrase registered, so every contains call searches it directly.
  index_.scan(text_);
  // These ask the index through this object, so they have to come after the scan.
  review_ = containsAny(*this, kReviewWords);
  github_ = containsAny(*this, kGitHubWords);
  fresh_ = containsAny(*this, kFreshDataWords);
}

bool triggerMatch(const routeText& text, const std::vector<std::string>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](const std::string& p) {
    const std::string n = normalize(p);
    // contains answers true for an empty phrase. Without this check a blank trigger would route
    // its skill on every turn, and a blank negative trigger would keep its entry from ever being
    // routed.
    return !n.empty() && text.contains(n);
  });
}

bool negativeMatch(const routeText& text, const Entry& e) {
  return triggerMatch(text, e.NegativeTriggers);
}

bool containsAny(const routeText& text, const std::vector<std::string_view>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.contains(lower(w)); });
}

bool explicitSkill(const routeText& text, std::string_view name) {
  return anyOccurs(text, skillMentions(normalize(name)));
}

bool explicitMCP(const routeText& text, std::string_view server) {
  return anyOccurs(text, mcpMentions(normalize(server)));
}

std::optional<routeMatch> routeEntry(const routeText& text, const Entry& e) {
  if (e.Kind == kKindSkill) {
    // Tested before the "off" check, so a skill switched off for automatic use is still required
    // when the user names it.
    if (explicitSkill(text, e.Name))
      return routeMatch{AutoUse(kAutoUseRequire), kReasonExplicitSkill};
    if (e.AutoUse == kAutoUseOff) return std::nullopt;
    // The only rule that passes on the entry's own policy; the others set a fixed one.
    if (triggerMatch(text, e.Triggers)) return routeMatch{e.AutoUse, kReasonTrigger};
    if (e.Name == "review" && text.looksLikeReview()) {
      return routeMatch{AutoUse(kAutoUsePrefer), kReasonReview};
    }
    return std::nullopt;
  }
  if (e.Kind == kKindMCPTool) {
    // Either the server is named, or the text looks like GitHub work and the tool's source
    // contains "github". The result is "prefer" even for an explicit mention, unlike a skill's
    // "require".
    if (explicitMCP(text, e.Source) ||
        (text.looksLikeGitHub() && e.Source.find("github") != std::string::npos)) {
      return routeMatch{AutoUse(kAutoUsePrefer), kReasonExternal};
    }
    if (text.looksFreshData() &&
        (e.Name.find("search") != std::string::npos || e.Name.find("fetch") != std::string::npos ||
         e.Name.find("read") != std::string::npos)) {
      return routeMatch{AutoUse(kAutoUsePrefer), kReasonFreshData};
    }
  }
  return std::nullopt;
}

std::vector<RouteCandidate> routeCandidates(std::string_view text,
                                            const std::vector<Entry>& entries) {
  const routeText rt(text, entries);
  std::vector<RouteCandidate> out;
  if (rt.normalized().empty()) return out;
  for (const Entry& e : entries) {
    // The veto comes first, so a negative trigger blocks even an entry the user mentions
    // explicitly.
    if (!routable(e) || negativeMatch(rt, e)) continue;
    if (auto m = routeEntry(rt, e)) {
      out.push_back(RouteCandidate{e, std::move(m->Policy), std::string(m->Reason)});
    }
  }
  std::stable_sort(out.begin(), out.end(), routesBefore);
  return out;
}

// The limit holds back suggestions only. With three stronger candidates and four suggestions, two
// suggestions are kept; with six stronger ones, all six stay and no suggestion does. Relative
// order within each group is kept, so input in routing order gives output in routing order.
std::vector<RouteCandidate> limitRouteCandidates(std::vector<RouteCandidate> candidates) {
  std::vector<RouteCandidate> kept, suggested;
  for (RouteCandidate& c : candidates) {
    if (c.Policy == kAutoUseRequire || c.Policy == kAutoUsePrefer) {
      kept.push_back(std::move(c));
    } else if (c.Policy == kAutoUseSuggest) {
      suggested.push_back(std::move(c));
    }
  }
  for (RouteCandidate& c : suggested) {
    if (kept.size() >= kSuggestionLimit) break;
    kept.push_back(std::move(c));
  }
  return kept;
}

RouteDecision Route(std::string_view text, const std::vector<Entry>& entries) {
  return RouteDecision{limitRouteCandidates(routeCandidates(text, entries)), false, false};
}

RouteDecision RouteDelivery(std::string_view text, const std::vector<Entry>& entries) {
  // Starts from the unlimited list because a suggestion dropped now could not be promoted. With
  // seven matching built-in "suggest" skills, Route keeps five, while all seven become "prefer"
  // here and stay.
  return PromoteDelivery(RouteDecision{routeCandidates(text, entries), false, false});
}

RouteDecision PromoteDelivery(RouteDecision decision) {
  for (RouteCandidate& c : decision.Candidates) {
    if (c.Policy == kAutoUseSuggest && c.Entry.Kind == kKindSkill &&
        c.Entry.Source == skill::kScopeBuiltin) {
      c.Policy = kAutoUsePrefer;
      c.Reason += kDeliveryReason;
    }
  }
  // A promoted skill now belongs among the "prefer" candidates by Kind and ID, so the order has to
  // be restored before the limit is applied.
  std::stable_sort(decision.Candidates.begin(), decision.Candidates.end(), routesBefore);
  decision.Candidates = limitRouteCandidates(std::move(decision.Candidates));
  decision.Delivery = true;
  decision.CapabilityProxy = true;
  return decision;
}

std::string RenderTransientBlock(const RouteDecision& decision) {
  if (decision.Candidates.empty()) return {};
  std::string out = "<capability-route version=\"1\">\nRelevant capabilities for this turn:\n";
  std::unordered_set<std::string> written;
  for (const RouteCandidate& c : decision.Candidates) {
    const Entry& e = c.Entry;
    const bool ready = e.Status == kStatusReady;
    // MCP entries can be reached through use_capability whenever the decision allows it, whether
    // or not it was routed for delivery.
    const bool proxy_reach =
        decision.CapabilityProxy && (e.Kind == kKindMCPTool || e.Kind == kKindMCPServer);
    std::string label = e.ID;
    // Here the model must connect a source before it can use the entry, so the line names that
    // source, for example "source:S/N", and not the capability ID.
    if (!decision.Delivery && !proxy_reach && !ready && !e.ConnectSource.empty()) {
      label = "source:" + e.ConnectSource;
      if (!e.ConnectName.empty()) label += "/" + e.ConnectName;
    }
    std::string line = fmt::format("- {} {}: {}", label, c.Policy, c.Reason);
    if (!e.Status.empty() && !ready) line += fmt::format(" (status={})", e.Status);
    if (decision.Delivery || proxy_reach) {
      if (!ready && e.Kind == kKindMCPTool) {
        // The doubled braces are format escapes; the model sees arguments={...}.
        line += fmt::format(
            "; call use_capability(action=\"call\", capability_id={}, arguments={{...}}) — it "
            "connects the server on demand after approval",
            base::Quote(e.ID));
      } else if (!ready && e.Kind == kKindMCPServer) {
        // The routing rules above yield only skills and MCP tools, so this branch serves decisions
        // whose candidates were put together in another way.
        line += fmt::format(
            "; call use_capability(action=\"call\", capability_id={}) to connect it (after "
            "approval) and list its tools, then call a listed mcp-tool id",
            base::Quote(e.ID));
      }
    } else if (!e.ConnectSource.empty()) {
      line += "; first call connect_tool_source with source=" + base::Quote(e.ConnectSource);
      if (!e.ConnectName.empty()) line += " name=" + base::Quote(e.ConnectName);
    }
    // Several unready tools of one source can give the same label, policy, reason and status.
    // Their lines are then identical and only the first is written.
    if (!written.insert(line).second) continue;
    out += line;
    out += '\n';
  }
  out += kPolicyLegend;
  out += "\n</capability-route>";
  return out;
}

}  // namespace kestovan::capability
