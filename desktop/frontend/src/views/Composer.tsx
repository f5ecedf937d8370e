// The message box of a tab. Enter sends (Shift+Enter is a new line); while a turn runs, sending
// guides that turn instead and Stop cancels it. A refused call shows its text here and the typed
// text stays.
import { useState } from "preact/hooks";
import { CancelTab, CompactForTab, SteerForTab, SubmitToTab } from "../api/conversation";
import type { ConversationStore } from "../conversation/store";
import { t } from "../i18n";

interface Props {
  store: ConversationStore;
  tabId: string;
  running: boolean;
}

const messageOf = (err: unknown) => (err instanceof Error ? err.message : String(err));

export function Composer({ store, tabId, running }: Props) {
  const [text, setText] = useState("");
  const [refusal, setRefusal] = useState("");
  const [busy, setBusy] = useState(false);

  const perform = (op: () => Promise<unknown>, onSuccess: () => void, onFailure = () => {}) => {
    setBusy(true);
    setRefusal("");
    op().then(
      () => {
        setBusy(false);
        onSuccess();
      },
      (err: unknown) => {
        setBusy(false);
        onFailure();
        setRefusal(messageOf(err));
      },
    );
  };

  const send = () => {
    if (busy || text.trim() === "") return;
    const sent = text;
    // Sent text leaves the box, unless more was typed meanwhile.
    const clear = () => {
      setText((now) => (now === sent ? "" : now));
    };
    if (running) {
      perform(() => SteerForTab(tabId, sent), clear);
      return;
    }
    // The turn is shown at once: the turn's first events may come before the call's answer.
    const key = store.addUserTurn(tabId, sent);
    perform(() => SubmitToTab(tabId, sent), clear, () => {
      store.removeItem(tabId, key);
    });
  };

  return (
    <form
      class="composer"
      onSubmit={(e) => {
        e.preventDefault();
        send();
      }}
    >
      {refusal !== "" && (
        <p class="composer-refusal" role="alert">
          {refusal}
        </p>
      )}
      <textarea
        class="composer-input"
        rows={3}
        aria-label={t("composer.label")}
        placeholder={running ? t("composer.placeholderRunning") : t("composer.placeholder")}
        value={text}
        onInput={(e) => {
          setText(e.currentTarget.value);
        }}
        onKeyDown={(e) => {
          // Enter while an input method composes a character belongs to the input method.
          if (e.key !== "Enter" || e.shiftKey || e.isComposing) return;
          e.preventDefault();
          send();
        }}
      />
      <div class="composer-buttons">
        {running ? (
          <button
            type="button"
            class="danger"
            data-action="cancel"
            onClick={() => {
              perform(() => CancelTab(tabId), () => {});
            }}
          >
            {t("composer.cancel")}
          </button>
        ) : (
          <button
            type="button"
            data-action="compact"
            disabled={busy}
            onClick={() => {
              perform(() => CompactForTab(tabId), () => {});
            }}
          >
            {t("composer.compact")}
          </button>
        )}
        <button
          type="submit"
          class="primary"
          data-action="send"
          disabled={busy || text.trim() === ""}
        >
          {running ? t("composer.steer") : t("composer.send")}
        </button>
      </div>
    </form>
  );
}
