// The message box of a tab. Enter sends (Shift+Enter is a new line); while a turn runs, sending
// guides that turn instead and Stop cancels it. A refused call shows its text here and the typed
// text stays. A "/" at the start opens the slash menu. ArrowUp in an empty box (or on the first
// line of a recalled prompt not edited since) recalls the prompt before, ArrowDown the one after
// and at last the draft again; Escape gives the draft back. An "@" and two characters or more
// open the menu of the workspace's matching files. Pasted images and files, the clipboard's image
// and dropped paths become "@" references (composer/attachments.tsx).
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { CancelTab, CompactForTab, SteerForTab, SubmitToTab } from "../api/conversation";
import { messageOf } from "../bridge";
import { insertFileRef, useAttachments } from "../composer/attachments";
import { useFileRefMenu } from "../composer/FileRefMenu";
import { PromptRecall } from "../composer/promptRecall";
import { useSlashMenu } from "../composer/SlashMenu";
import type { ConversationStore } from "../conversation/store";
import { t } from "../i18n";

interface Props {
  store: ConversationStore;
  tabId: string;
  running: boolean;
}

export function Composer({ store, tabId, running }: Props) {
  const [text, setText] = useState("");
  const [refusal, setRefusal] = useState("");
  const [busy, setBusy] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  // The cursor an edit of the slash menu leaves, put into the box once it shows the edit.
  const placeCursor = useRef<number | null>(null);
  const [recall] = useState(() => new PromptRecall());
  // The prompt the recall put into the box; the box is unedited while it still holds it.
  const recalled = useRef<string | null>(null);
  const applyEdit = (edit: { text: string; cursor: number }) => {
    placeCursor.current = edit.cursor;
    setText(edit.text);
  };
  const slash = useSlashMenu(applyEdit);
  // An attachment's reference goes in at the cursor of the box as it is now.
  const insertRef = useCallback((path: string) => {
    const el = box.current;
    setText((now) => {
      const edit = insertFileRef(now, el && el.value === now ? el.selectionStart : now.length, path);
      placeCursor.current = edit.cursor;
      return edit.text;
    });
  }, []);
  const attachments = useAttachments(tabId, insertRef, setRefusal);
  const fileRefs = useFileRefMenu(tabId, applyEdit);
  // The text or the cursor moved: both menus follow.
  const menusFollow = (value: string, cursor: number) => {
    slash.update(value, cursor);
    fileRefs.update(value, cursor);
  };
  useLayoutEffect(() => {
    const el = box.current;
    const at = placeCursor.current;
    if (!el || at === null) return;
    placeCursor.current = null;
    el.setSelectionRange(at, at);
  });
  // Sent text left the box: so does its menu.
  useEffect(() => {
    if (text === "") {
      menusFollow("", 0);
      attachments.clear();
    }
  }, [text]);
  const cursorMoved = () => {
    const el = box.current;
    if (el) menusFollow(el.value, el.selectionStart);
  };

  const showRecalled = (shown: string) => {
    recalled.current = recall.active ? shown : null;
    placeCursor.current = shown.length;
    setText(shown);
  };

  // Handles the recall's keys; whether the key was one of them.
  const recallKey = (e: KeyboardEvent, el: HTMLTextAreaElement): boolean => {
    if (e.shiftKey || e.altKey || e.ctrlKey || e.metaKey || e.isComposing) return false;
    const value = el.value;
    const unedited = recall.active && value === recalled.current;
    if (e.key === "ArrowUp") {
      if (value !== "" && !(unedited && !value.slice(0, el.selectionStart).includes("\n"))) {
        return false;
      }
      // An edited prompt that was emptied starts the recall over.
      if (!unedited) recall.cancel();
      void recall.older(value).then((shown) => {
        if (shown !== null && box.current?.value === value) showRecalled(shown);
      });
      return true;
    }
    if (e.key === "ArrowDown") {
      if (!unedited || value.slice(el.selectionEnd).includes("\n")) return false;
      const shown = recall.newer();
      if (shown !== null) showRecalled(shown);
      return true;
    }
    if (e.key === "Escape" && recall.active) {
      showRecalled(recall.cancel());
      return true;
    }
    return false;
  };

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
    // The next recall starts at the newest prompt again.
    recall.reset();
    recalled.current = null;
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
      {slash.element ?? fileRefs.element}
      {attachments.element}
      <textarea
        ref={box}
        class="composer-input"
        rows={3}
        aria-label={t("composer.label")}
        placeholder={running ? t("composer.placeholderRunning") : t("composer.placeholder")}
        value={text}
        onInput={(e) => {
          setText(e.currentTarget.value);
          menusFollow(e.currentTarget.value, e.currentTarget.selectionStart);
        }}
        onClick={cursorMoved}
        onPaste={attachments.onPaste}
        onKeyUp={(e) => {
          if (["ArrowLeft", "ArrowRight", "Home", "End"].includes(e.key)) cursorMoved();
        }}
        onKeyDown={(e) => {
          const { value, selectionStart } = e.currentTarget;
          if (slash.keyDown(e, value, selectionStart) || fileRefs.keyDown(e, value, selectionStart)) {
            e.preventDefault();
            return;
          }
          if (recallKey(e, e.currentTarget)) {
            e.preventDefault();
            return;
          }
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
          type="button"
          data-action="paste-image"
          onClick={() => {
            void attachments.pasteClipboardImage();
          }}
        >
          {t("composer.pasteImage")}
        </button>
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
