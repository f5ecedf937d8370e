// Memory and skill suggestions mined from the workspace's recent sessions, on the memory section:
// each with its reason and evidence, its texts editable, and a button that accepts it as the
// user left it. The list is read afresh after each accept, so an accepted one leaves it.
import { useEffect, useState } from "preact/hooks";
import {
  AcceptMemorySuggestion,
  AcceptSkillSuggestion,
  MemorySuggestions as readSuggestions,
  type MemorySuggestion,
  type MemorySuggestionsView,
  type SkillSuggestion,
} from "../api/suggestions";
import { t } from "../i18n";
import { useAction } from "./useAction";

interface Props {
  tabId?: string; // "" or none: the active tab
}

function Evidence({ reason, lines }: { reason: string; lines: string[] }) {
  return (
    <div class="suggestion-why">
      {reason !== "" && (
        <p class="suggestion-reason" data-reason="">
          {reason}
        </p>
      )}
      {lines.length > 0 && (
        <ul class="suggestion-evidence" aria-label={t("suggestions.evidence")}>
          {lines.map((line, i) => (
            <li key={i} data-evidence="">
              {line}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function Field(props: { label: string; field: string; value: string; multiline?: boolean; onInput: (v: string) => void }) {
  const onInput = (e: Event) => { props.onInput((e.currentTarget as HTMLInputElement | HTMLTextAreaElement).value); };
  return (
    <label class="suggestion-field">
      <span>{props.label}</span>
      {props.multiline === true ? (
        <textarea data-field={props.field} rows={6} value={props.value} onInput={onInput} />
      ) : (
        <input type="text" data-field={props.field} value={props.value} onInput={onInput} />
      )}
    </label>
  );
}

function MemoryCard(props: { s: MemorySuggestion; busy: boolean; onAccept: (s: MemorySuggestion) => void }) {
  const [s, setS] = useState(props.s);
  const set = (k: keyof MemorySuggestion) => (v: string) => { setS({ ...s, [k]: v }); };
  return (
    <li class="suggestion-card" data-memory-suggestion={props.s.id}>
      <Evidence reason={s.reason} lines={s.evidence} />
      <span class="suggestion-type" data-type="">
        {s.type}
      </span>
      <Field label={t("suggestions.name")} field="name" value={s.name} onInput={set("name")} />
      <Field label={t("suggestions.titleField")} field="title" value={s.title} onInput={set("title")} />
      <Field label={t("suggestions.description")} field="description" value={s.description} onInput={set("description")} />
      <Field label={t("suggestions.body")} field="body" value={s.body} multiline onInput={set("body")} />
      <button type="button" class="session-action" data-action="accept" disabled={props.busy} onClick={() => { props.onAccept(s); }}>
        {t("suggestions.acceptMemory")}
      </button>
    </li>
  );
}

function SkillCard(props: { s: SkillSuggestion; busy: boolean; onAccept: (s: SkillSuggestion) => void }) {
  const [s, setS] = useState(props.s);
  const set = (k: keyof SkillSuggestion) => (v: string) => { setS({ ...s, [k]: v }); };
  return (
    <li class="suggestion-card" data-skill-suggestion={props.s.id}>
      <Evidence reason={s.reason} lines={s.evidence} />
      <span class="suggestion-type" data-scope="">
        {s.scope}
      </span>
      <Field label={t("suggestions.name")} field="name" value={s.name} onInput={set("name")} />
      <Field label={t("suggestions.description")} field="description" value={s.description} onInput={set("description")} />
      <Field label={t("suggestions.body")} field="body" value={s.body} multiline onInput={set("body")} />
      <button type="button" class="session-action" data-action="accept" disabled={props.busy} onClick={() => { props.onAccept(s); }}>
        {t("suggestions.acceptSkill")}
      </button>
    </li>
  );
}

export function MemorySuggestions({ tabId = "" }: Props) {
  const [view, setView] = useState<MemorySuggestionsView | null>(null);
  const [loadError, setLoadError] = useState("");
  const [saved, setSaved] = useState("");
  // Bumped by every read, so that edited cards start over from what the shell now suggests.
  const [round, setRound] = useState(0);
  const { busy, error, run } = useAction();

  const reload = () => {
    readSuggestions(tabId).then(
      (v) => {
        setLoadError("");
        setView(v);
        setRound((r) => r + 1);
      },
      (err: unknown) => {
        setLoadError(err instanceof Error ? err.message : String(err));
        setView(null);
      },
    );
  };
  useEffect(reload, [tabId]);

  const accepted = (path: string) => {
    setSaved(path);
    reload();
  };
  const acceptMemory = (s: MemorySuggestion) => { run(() => AcceptMemorySuggestion(s, tabId), accepted); };
  const acceptSkill = (s: SkillSuggestion) => { run(() => AcceptSkillSuggestion(s, tabId), accepted); };

  let content;
  if (view === null) {
    content = <p class="sidebar-empty">{loadError !== "" ? loadError : t("suggestions.loading")}</p>;
  } else if (!view.available) {
    content = <p class="sidebar-empty" data-unavailable="">{t("suggestions.unavailable")}</p>;
  } else if (view.memories.length === 0 && view.skills.length === 0) {
    content = <p class="sidebar-empty" data-none="">{t("suggestions.none")}</p>;
  } else {
    content = (
      <>
        {view.memories.length > 0 && (
          <>
            <h3 class="sidebar-subhead">{t("suggestions.memories")}</h3>
            <ul class="suggestion-list" data-memory-suggestions-list="">
              {view.memories.map((s) => (
                <MemoryCard key={`${round}:${s.id}`} s={s} busy={busy} onAccept={acceptMemory} />
              ))}
            </ul>
          </>
        )}
        {view.skills.length > 0 && (
          <>
            <h3 class="sidebar-subhead">{t("suggestions.skills")}</h3>
            <ul class="suggestion-list" data-skill-suggestions-list="">
              {view.skills.map((s) => (
                <SkillCard key={`${round}:${s.id}`} s={s} busy={busy} onAccept={acceptSkill} />
              ))}
            </ul>
          </>
        )}
      </>
    );
  }

  return (
    <div class="memory-suggestions" data-memory-suggestions="">
      <div class="suggestions-head">
        <h2>{t("suggestions.title")}</h2>
        <button type="button" class="session-action" data-action="refresh" onClick={reload}>
          {t("suggestions.refresh")}
        </button>
      </div>
      <p class="suggestions-intro">{t("suggestions.intro")}</p>
      {error !== "" && (
        <p class="mcp-error" data-error="">
          {error}
        </p>
      )}
      {saved !== "" && (
        <p class="suggestions-saved" data-saved="">
          {t("suggestions.saved", { path: saved })}
        </p>
      )}
      {content}
    </div>
  );
}
