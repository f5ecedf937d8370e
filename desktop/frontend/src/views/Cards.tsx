// The open prompts of a tab: tool approvals, recovery decisions and questions. A card leaves when
// its answer was taken; a failed answer stays on the card, and the runtimes are asked to send
// their open prompts again (the one failed may have been answered or withdrawn meanwhile).
import { useState } from "preact/hooks";
import {
  AnswerQuestionForTab,
  ApproveTab,
  ResolveRecoveryTab,
  type RecoveryAction,
} from "../api/conversation";
import type { ConversationStore } from "../conversation/store";
import type { WireApproval, WireAsk } from "../conversation/wire";
import { t } from "../i18n";

interface CardProps<T> {
  store: ConversationStore;
  tabId: string;
  prompt: T;
}

// Runs an answer call: busy while it runs; on success done(); on failure the error text and
// a replay of the open prompts.
function useAnswer(store: ConversationStore) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = (answer: () => Promise<unknown>, done: () => void) => {
    setBusy(true);
    setError("");
    answer().then(
      () => {
        setBusy(false);
        done();
      },
      (err: unknown) => {
        setBusy(false);
        setError(err instanceof Error ? err.message : String(err));
        store.replay();
      },
    );
  };
  return { busy, error, run };
}

interface ChoiceProps {
  answer: string;
  label: string;
  busy: boolean;
  kind?: "primary" | "danger";
  onChoose: () => void;
}

// One answer button of a card, named by data-answer.
function Choice({ answer, label, busy, kind, onChoose }: ChoiceProps) {
  return (
    <button type="button" class={kind} data-answer={answer} disabled={busy} onClick={onChoose}>
      {label}
    </button>
  );
}

function CardError({ error }: { error: string }) {
  return error === "" ? null : (
    <p class="card-error" role="alert">
      {t("card.failed", { error })}
    </p>
  );
}

export function ApprovalCard({ store, tabId, prompt: a }: CardProps<WireApproval>) {
  const { busy, error, run } = useAnswer(store);
  const title = t("approval.title", { tool: a.tool });
  const answer = (allow: boolean, session: boolean, persistent: boolean) => {
    run(
      () => ApproveTab(tabId, a.id, allow, session, persistent),
      () => {
        store.removeApproval(tabId, a.id);
      },
    );
  };
  return (
    <section class="card card-approval" data-id={a.id} aria-label={title}>
      <h3>{title}</h3>
      {a.subject !== "" && <pre class="card-subject">{a.subject}</pre>}
      {a.reason !== "" && <p class="card-reason">{a.reason}</p>}
      <div class="card-buttons">
        <Choice
          answer="once"
          label={t("approval.once")}
          busy={busy}
          kind="primary"
          onChoose={() => {
            answer(true, false, false);
          }}
        />
        {!a.fresh && (
          <>
            <Choice
              answer="session"
              label={t("approval.session")}
              busy={busy}
              onChoose={() => {
                answer(true, true, false);
              }}
            />
            <Choice
              answer="always"
              label={t("approval.always")}
              busy={busy}
              onChoose={() => {
                answer(true, true, true);
              }}
            />
          </>
        )}
        <Choice
          answer="deny"
          label={t("approval.deny")}
          busy={busy}
          kind="danger"
          onChoose={() => {
            answer(false, false, false);
          }}
        />
      </div>
      <CardError error={error} />
    </section>
  );
}

export function RecoveryCard({ store, tabId, prompt: a }: CardProps<WireApproval>) {
  const { busy, error, run } = useAnswer(store);
  const [note, setNote] = useState("");
  const r = a.recovery;
  const decide = (action: RecoveryAction) => {
    run(
      () => ResolveRecoveryTab(tabId, a.id, action, note.trim()),
      () => {
        store.removeApproval(tabId, a.id);
      },
    );
  };
  const lines = r
    ? [
        r.failedSummary !== ""
          ? t("recovery.failedStep", { tool: r.failedTool, summary: r.failedSummary })
          : "",
        r.diagnosis,
        r.nextAction !== "" ? t("recovery.next", { action: r.nextAction }) : "",
        r.changeRationale,
      ].filter((s) => s !== "")
    : [];
  return (
    <section class="card card-recovery" data-id={a.id} aria-label={t("recovery.title")}>
      <h3>{t("recovery.title")}</h3>
      {a.subject !== "" && <pre class="card-subject">{a.subject}</pre>}
      {a.reason !== "" && <p class="card-reason">{a.reason}</p>}
      {lines.length > 0 && <pre class="card-reason">{lines.join("\n")}</pre>}
      <label class="card-note">
        <span>{t("recovery.note")}</span>
        <input
          type="text"
          value={note}
          disabled={busy}
          onInput={(e) => {
            setNote(e.currentTarget.value);
          }}
        />
      </label>
      <div class="card-buttons">
        <Choice
          answer="continue"
          label={t("recovery.continue")}
          busy={busy}
          kind="primary"
          onChoose={() => {
            decide("continue");
          }}
        />
        {r?.canGrantTask && (
          <Choice
            answer="continue_task"
            label={t("recovery.continueTask")}
            busy={busy}
            onChoose={() => {
              decide("continue_task");
            }}
          />
        )}
        <Choice
          answer="revise"
          label={t("recovery.revise")}
          busy={busy}
          kind="danger"
          onChoose={() => {
            decide("revise");
          }}
        />
      </div>
      <CardError error={error} />
    </section>
  );
}

export function AskCard({ store, tabId, prompt: ask }: CardProps<WireAsk>) {
  const { busy, error, run } = useAnswer(store);
  // Per question: the chosen option labels and the typed answer.
  const [chosen, setChosen] = useState<string[][]>(() => ask.questions.map(() => []));
  const [typed, setTyped] = useState<string[]>(() => ask.questions.map(() => ""));
  const toggle = (qi: number, label: string, multi: boolean) => {
    setChosen((all) =>
      all.map((sel, i) => {
        if (i !== qi) return sel;
        if (!multi) return [label];
        return sel.includes(label) ? sel.filter((l) => l !== label) : [...sel, label];
      }),
    );
  };
  const submit = (e: Event) => {
    e.preventDefault();
    const answers = ask.questions.map((q, i) => {
      const own = (typed[i] ?? "").trim();
      return { questionId: q.id, selected: [...(chosen[i] ?? []), ...(own !== "" ? [own] : [])] };
    });
    run(
      () => AnswerQuestionForTab(tabId, ask.id, answers),
      () => {
        store.removeAsk(tabId, ask.id);
      },
    );
  };
  return (
    <form class="card card-ask" data-id={ask.id} aria-label={t("ask.title")} onSubmit={submit}>
      <h3>{t("ask.title")}</h3>
      {ask.questions.map((q, qi) => (
        <fieldset key={q.id || String(qi)} data-question={q.id} disabled={busy}>
          {q.header !== "" && <legend>{q.header}</legend>}
          <p>{q.prompt}</p>
          {q.options.map((o) => (
            <label key={o.label} class="card-option">
              <input
                type={q.multi ? "checkbox" : "radio"}
                name={`ask-${ask.id}-${String(qi)}`}
                value={o.label}
                checked={(chosen[qi] ?? []).includes(o.label)}
                onChange={() => {
                  toggle(qi, o.label, q.multi);
                }}
              />
              <span>{o.label}</span>
              {o.description !== "" && <small>{o.description}</small>}
            </label>
          ))}
          <input
            type="text"
            class="card-free"
            placeholder={t("ask.other")}
            aria-label={t("ask.other")}
            value={typed[qi] ?? ""}
            onInput={(e) => {
              const v = e.currentTarget.value;
              setTyped((all) => all.map((x, i) => (i === qi ? v : x)));
            }}
          />
        </fieldset>
      ))}
      <div class="card-buttons">
        <button type="submit" class="primary" disabled={busy}>
          {t("ask.submit")}
        </button>
      </div>
      <CardError error={error} />
    </form>
  );
}
