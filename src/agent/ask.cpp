// The "ask" tool (see ask.h).
#include "agent/ask.h"

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"

namespace kestovan::agent {

namespace {

namespace jd = base::jsondecode;

// The limits named in this text also appear in the schema, and parseAskQuestions checks the
// minimum of two options, so a change to them has to be made in each place.
constexpr std::string_view kAskDescription =
    "Ask the user one or more multiple-choice questions when you hit a decision that is genuinely "
    "theirs to make — one you can't resolve from the request, the code, or sensible defaults. The "
    "frontend shows the options for the user to pick; their choices are returned to you. Prefer "
    "this over asking in prose for any real fork (which approach, which library, scope). Don't use "
    "it for decisions with an obvious default — pick the sensible option and proceed. "
    "Tool-approval modes such as YOLO do not answer these questions for the user. Each question "
    "has a short `header` (a tab label), the `question` text, 2-4 `options` (each a `label` and "
    "optional `description`; put any recommended option first), and `multiSelect` when more than "
    "one may apply.";

// In a raw string the backslashes stay as written, so the escaped quotes reach the JSON parser as
// JSON escapes.
constexpr std::string_view kAskSchema = R"js({
  "type": "object",
  "properties": {
    "questions": {
      "type": "array",
      "minItems": 1,
      "maxItems": 4,
      "description": "1-4 questions to ask together.",
      "items": {
        "type": "object",
        "properties": {
          "header": {
            "type": "string",
            "description": "Very short label for the question (a tab title), e.g. \"Library\"."
          },
          "question": {
            "type": "string",
            "description": "The full question to ask."
          },
          "options": {
            "type": "array",
            "minItems": 2,
            "maxItems": 4,
            "description": "The choices. Put any recommended option first.",
            "items": {
              "type": "object",
              "properties": {
                "label": {
                  "type": "string",
                  "description": "The choice text (concise)."
                },
                "description": {
                  "type": "string",
                  "description": "Optional one-line explanation of the choice."
                }
              },
              "required": ["label"]
            }
          },
          "multiSelect": {
            "type": "boolean",
            "description": "Allow selecting more than one option."
          }
        },
        "required": ["question", "header", "options"]
      }
    }
  },
  "required": ["questions"]
})js";

// Returned as a normal result, not an error, when the call has no one to ask. The wording keeps
// the model from reporting its own assumption as the user's choice.
constexpr std::string_view kNoAskerText =
    "No interactive user answered. This is a model-assumption fallback, not a user answer. "
    "Proceed with your best judgment, state the assumption you made, and prefer the safest "
    "reversible option when choices differ in risk.";

// Sent when none of the questions has a selected option. It tells the model to stop, unlike the
// fallback above, which tells it to go on.
constexpr std::string_view kDismissedText =
    "The user dismissed the question without choosing — read this as \"don't decide for me, "
    "let's just talk.\" Do not pick an option, run a tool, or take any further action toward "
    "this; stop and wait for the user's next message.";

// The arguments as the model wrote them.
struct askOptionArg {
  std::string label;
  std::string description;
};
// Holds the raw, untrimmed values. A missing field keeps its empty or false default here, and
// parseAskQuestions later decides whether that is acceptable.
struct askQuestionArg {
  std::string header;
  std::string question;
  std::vector<askOptionArg> options;
  bool multi = false;
};

// Walks a JSON array and hands each element to the callback, stopping at the first error. The path
// is used just for the type error when the value is not an array. An empty error means success.
base::Error decodeList(const base::Json* v, std::string_view path,
                       const std::function<base::Error(const base::Json&)>& each) {
  // A missing field and an explicit null both count as an empty list, so it is left to the caller
  // to insist on a minimum length.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return jd::TypeError(*v, path, "array");
  for (const base::Json& item : *v) {
    if (auto err = each(item)) return err;
  }
  return {};
}

// Checks JSON types alone and leaves rules about content to parseAskQuestions. An empty result is
// therefore a success here, for example for "{}" or null.
base::Result<std::vector<askQuestionArg>> decodeAskArgs(std::string_view raw) {
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return tl::unexpected(parsed.error());
  std::vector<askQuestionArg> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return tl::unexpected(jd::TypeError(*parsed, "", "agent.askArgs"));
  auto err = decodeList(
      jd::Field(*parsed, "questions"), "askArgs.questions",
      [&](const base::Json& q) -> base::Error {
        askQuestionArg a;
        // A null element becomes a blank question instead of being skipped, so later ones keep
        // their position. With [null], parseAskQuestions then reports that question 1 needs a
        // question and at least two options.
        if (q.is_null()) {
          out.push_back(std::move(a));
          return {};
        }
        if (!q.is_object()) return jd::TypeError(q, "questions", "question");
        if (auto e = jd::DecodeString(jd::Field(q, "header"), a.header, "question.header"))
          return e;
        if (auto e = jd::DecodeString(jd::Field(q, "question"), a.question, "question.question"))
          return e;
        if (auto e = jd::DecodeBool(jd::Field(q, "multiSelect"), a.multi, "question.multiSelect"))
          return e;
        // The inner callback fills the options of the question being built through a reference, so
        // this has to finish before that question is moved into the result.
        auto oe = decodeList(
            jd::Field(q, "options"), "question.options", [&](const base::Json& o) -> base::Error {
              askOptionArg opt;
              // Null is let through as it is for questions; a value such as a number or a string
              // is a type error that ends the decoding.
              if (!o.is_null() && !o.is_object()) return jd::TypeError(o, "options", "option");
              if (auto e = jd::DecodeString(jd::Field(o, "label"), opt.label, "option.label"))
                return e;
              if (auto e = jd::DecodeString(jd::Field(o, "description"), opt.description,
                                            "option.description"))
                return e;
              a.options.push_back(std::move(opt));
              return {};
            });
        if (oe) return oe;
        out.push_back(std::move(a));
        return {};
      });
  if (err) return tl::unexpected(err);
  return out;
}

}  // namespace

std::string AskTool::Description() const { return std::string(kAskDescription); }
std::string AskTool::Schema() const { return std::string(kAskSchema); }

// Turns the model's arguments into questions ready to show: text trimmed, IDs assigned, labels
// unique within each question. The first problem rejects the whole call, so the user is never
// shown part of a faulty set.
base::Result<std::vector<event::AskQuestion>> parseAskQuestions(std::string_view args) {
  auto decoded = decodeAskArgs(args);
  if (!decoded) return tl::unexpected(base::Errorf("invalid args: {}", decoded.error()));
  if (decoded->empty()) return tl::unexpected(base::NewError("at least one question is required"));
  std::vector<event::AskQuestion> out;
  out.reserve(decoded->size());
  for (size_t i = 0; i < decoded->size(); ++i) {
    const askQuestionArg& q = (*decoded)[i];
    // Counts from 1, because the number appears in the error messages and in the IDs.
    const size_t qn = i + 1;
    event::AskQuestion ask;
    // IDs are made from the position, q1, q2 and so on, so they are unique within a call.
    // formatAnswers relies on that to match answers to questions.
    ask.ID = fmt::format("q{}", qn);
    ask.Header = base::Trimmed(q.header);
    ask.Prompt = base::Trimmed(q.question);
    ask.Multi = q.multi;
    // Tested after trimming, so a prompt of spaces fails as well. An empty header passes, because
    // formatAnswers can use the prompt in its place.
    if (ask.Prompt.empty() || q.options.size() < 2) {
      return tl::unexpected(
          base::Errorf("question {}: a question and at least two options are required", qn));
    }
    // Maps each label to the number of the option that used it first, so that the error can name
    // both options.
    std::map<std::string, size_t, std::less<>> seen;
    for (size_t j = 0; j < q.options.size(); ++j) {
      event::AskOption opt{base::Trimmed(q.options[j].label),
                           base::Trimmed(q.options[j].description)};
      if (opt.Label.empty()) {
        return tl::unexpected(base::Errorf("question {} option {}: label is required", qn, j + 1));
      }
      // Labels are compared after trimming and with case intact. Given "A", "B" and " A", the
      // third insert finds "A" already stored with 1, and the error says that option 3 repeats the
      // label of option 1. "a" would pass.
      auto [it, fresh] = seen.try_emplace(opt.Label, j + 1);
      if (!fresh) {
        return tl::unexpected(
            base::Errorf("question {} option {}: duplicate label {} also used by option {}", qn,
                         j + 1, base::Quote(opt.Label), it->second));
      }
      // The label is no longer needed at this point: the map keeps its own copy, so the option can
      // be moved.
      ask.Options.push_back(std::move(opt));
    }
    out.push_back(std::move(ask));
  }
  return out;
}

// Lists the selections in the order of the questions, not of the answers. If q1 with header
// "Library" has "A" and "B" selected and q2 is skipped, the first line reads "- Library: A, B" and
// the second says q2 was left unanswered.
std::string formatAnswers(const std::vector<event::AskQuestion>& questions,
                          const std::vector<event::AskAnswer>& answers) {
  std::map<std::string, std::vector<std::string>, std::less<>> by_id;
  // Each question gets an empty entry first. Answers with an unknown ID then find no entry and are
  // ignored, and unanswered questions can be told apart by their empty list.
  for (const event::AskQuestion& q : questions) by_id.try_emplace(q.ID);
  for (const event::AskAnswer& a : answers) {
    auto it = by_id.find(a.QuestionID);
    // If several answers carry the same ID, the last one replaces the earlier ones; they are not
    // merged.
    if (it != by_id.end()) it->second = a.Selected;
  }
  bool any = false;
  // One selection anywhere is enough to report answers. With none at all, including an empty
  // answer list, the result is the dismissal text.
  for (const auto& [id, selected] : by_id) any = any || !selected.empty();
  if (!any) return std::string(kDismissedText);
  std::string out = "The user answered:\n";
  for (const event::AskQuestion& q : questions) {
    const std::string& label = q.Header.empty() ? q.Prompt : q.Header;
    const std::vector<std::string>& selected = by_id[q.ID];
    if (selected.empty()) {
      // Partly answered sets name the skipped questions openly, so that the model does not fill in
      // a choice by itself.
      out += fmt::format("- {}: (left unanswered — don't assume a choice)\n", label);
    } else {
      out += fmt::format("- {}: {}\n", label, fmt::join(selected, ", "));
    }
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

// Parses, looks up the asker in the context, asks and formats. Arguments are checked first, so a
// malformed call gets its error even when no one is there to answer.
base::Result<std::string> AskTool::Execute(const base::Context& ctx, std::string_view args) {
  auto questions = parseAskQuestions(args);
  if (!questions) return tl::unexpected(questions.error());
  auto call = CallContext(ctx);
  // Covers both a context that carries no call values and a call context whose asker is null.
  if (!call || !call->Asker) return std::string(kNoAskerText);
  auto answers = call->Asker->Ask(ctx, *questions);
  // A failed Ask is a tool error with the prefix "ask: ", which keeps it apart from a dismissal,
  // where Ask succeeds without selections.
  if (!answers) return tl::unexpected(base::Errorf("ask: {}", answers.error()));
  return formatAnswers(*questions, *answers);
}

}  // namespace kestovan::agent
