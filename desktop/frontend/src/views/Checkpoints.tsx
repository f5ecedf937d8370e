// What the history offers at a checkpointed user turn, from the turn's "…" button: rewind the
// code, the conversation or both to that turn (each only when it would do something; the files a
// code rewind restores are listed), fork the conversation there into a new tab, or summarise the
// conversation from or up to the turn. A read-only channel tab shows the menu with every action
// off and says why. The checkpoint is read when the menu opens. A refusal ("cannot rewind while
// a turn is running", ...) is shown as a notice.
// Also the full arguments and output of a tool call, loaded when the reader asks for them.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import {
  CheckpointsForTab,
  ForkForTab,
  RewindForTab,
  SummarizeFromForTab,
  SummarizeUpToForTab,
  ToolResultForTab,
  type CheckpointMeta,
  type RewindScope,
  type ToolResultData,
} from "../api/checkpoints";
import type { TabMeta } from "../api/conversation";
import { messageOf } from "../bridge";
import { t } from "../i18n";
import { MoreIcon } from "./icons";
import { Menu, type MenuItem } from "./Menu";

// What the history of a tab's conversation needs to act on it.
export interface HistoryActions {
  tabId: string;
  // The tab's workspace folder: files below it are shown relative to it.
  root: string;
  readOnly: boolean;
  // A short message for the page's notices.
  notice: (text: string, tone: "info" | "error") => void;
  // The conversation was rewound or summarised: its history is read again.
  changed: () => void;
  // A fork opened this tab.
  forked: (tab: TabMeta | null) => void;
}

// A path below root relative to it; others as they are.
export function underRoot(path: string, root: string): string {
  const base = root.replace(/[\\/]+$/, "");
  if (base === "" || !path.startsWith(base)) return path;
  const rest = path.slice(base.length);
  return /^[\\/]./.test(rest) ? rest.slice(1) : path;
}

// The files of a checkpoint's preview as one line (relative to root where below it), then
// "+N more" for those the preview leaves out.
export function filesLine(c: CheckpointMeta, root = ""): string {
  const more = c.fileCount - c.files.length;
  const shown = c.files.map((f) => underRoot(f, root)).join(", ");
  if (more <= 0) return shown;
  const rest = t("checkpoint.moreFiles", { n: more });
  return shown === "" ? rest : `${shown} ${rest}`;
}

// "channel session is read-only": the shell's own refusal, said before the user tries.
const readOnlyText = () => t("checkpoint.readOnly");

type Loaded = { state: "loading" } | { state: "none" } | { state: "ready"; checkpoint: CheckpointMeta };

interface MenuProps {
  actions: HistoryActions;
  // The checkpoint turn of the user turn, or a way to learn it (-1: none).
  turn: () => Promise<number>;
  label: string;
}

let buttons = 0;

export function CheckpointButton({ actions, turn, label }: MenuProps) {
  const [open, setOpen] = useState(false);
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  const button = useRef<HTMLButtonElement>(null);
  const gen = useRef(0);
  const [id] = useState(() => `cp${String(++buttons)}`);
  // The turn and its checkpoint, read afresh each time the menu opens.
  useEffect(() => {
    if (!open) return;
    const mine = ++gen.current;
    setLoaded({ state: "loading" });
    Promise.all([turn(), CheckpointsForTab(actions.tabId)]).then(
      ([n, list]) => {
        if (gen.current !== mine) return;
        const checkpoint = n < 0 ? undefined : list.find((c) => c.turn === n);
        setLoaded(checkpoint ? { state: "ready", checkpoint } : { state: "none" });
      },
      (err: unknown) => {
        if (gen.current !== mine) return;
        console.warn("checkpoints: not read", err);
        setLoaded({ state: "none" });
      },
    );
    return () => {
      gen.current++;
    };
  }, [open, turn, actions.tabId]);

  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    if (refocus) setTimeout(() => button.current?.focus(), 0);
  }, []);

  const perform = <T,>(op: () => Promise<T>, done: (value: T) => void) => {
    op().then(done, (err: unknown) => {
      actions.notice(messageOf(err), "error");
    });
  };

  const items = (): MenuItem[] => {
    const c = loaded.state === "ready" && !actions.readOnly ? loaded.checkpoint : null;
    const off = c === null;
    const { tabId } = actions;
    const rewind = (scope: RewindScope) => () => {
      if (!c) return;
      perform(
        () => RewindForTab(tabId, c.turn, scope),
        () => {
          if (scope !== "code") actions.changed();
          actions.notice(t(`checkpoint.rewound.${scope}`), "info");
        },
      );
    };
    return [
      { id: "rewind-code", label: t("checkpoint.rewindCode"), disabled: c === null || !c.canCode, run: rewind("code") },
      {
        id: "rewind-conversation",
        label: t("checkpoint.rewindConversation"),
        disabled: c === null || !c.canConversation,
        run: rewind("conversation"),
      },
      {
        id: "rewind-both",
        label: t("checkpoint.rewindBoth"),
        disabled: c === null || !c.canCode || !c.canConversation,
        run: rewind("both"),
      },
      {
        id: "fork",
        label: t("checkpoint.fork"),
        disabled: off,
        run: () => {
          if (c) perform(() => ForkForTab(tabId, c.turn), actions.forked);
        },
      },
      {
        id: "summarize-from",
        label: t("checkpoint.summarizeFrom"),
        disabled: off,
        run: () => {
          if (c) perform(() => SummarizeFromForTab(tabId, c.turn), () => {
              actions.changed();
            });
        },
      },
      {
        id: "summarize-up-to",
        label: t("checkpoint.summarizeUpTo"),
        disabled: off,
        run: () => {
          if (c) perform(() => SummarizeUpToForTab(tabId, c.turn), () => {
              actions.changed();
            });
        },
      },
    ];
  };

  const c = loaded.state === "ready" ? loaded.checkpoint : null;
  return (
    <>
      <button
        ref={button}
        type="button"
        class="checkpoint-more"
        data-checkpoint-menu={id}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={label}
        title={label}
        onClick={() => {
          setOpen((now) => !now);
        }}
      >
        <MoreIcon />
      </button>
      {open && (
        <Menu
          kind="checkpoint"
          owner={`[data-checkpoint-menu="${id}"]`}
          label={label}
          items={items()}
          onClose={close}
        >
          {loaded.state === "loading" && (
            <p class="menu-note" role="status">
              {t("checkpoint.loading")}
            </p>
          )}
          {loaded.state === "none" && <p class="menu-note">{t("checkpoint.none")}</p>}
          {c !== null && c.fileCount > 0 && (
            <p class="menu-note checkpoint-files" data-checkpoint-files="" title={c.files.join("\n")}>
              {t("checkpoint.files", { files: filesLine(c, actions.root) })}
            </p>
          )}
          {actions.readOnly && (
            <p class="menu-note menu-refusal" data-refusal="">
              {readOnlyText()}
            </p>
          )}
        </Menu>
      )}
    </>
  );
}

// A tool call's whole arguments and output, loaded once the reader opens them.
export function FullToolResult({ actions, callId }: { actions: HistoryActions; callId: string }) {
  const [result, setResult] = useState<ToolResultData | null | "loading">("loading");
  useEffect(() => {
    let live = true;
    ToolResultForTab(actions.tabId, callId).then(
      (r) => {
        if (live) setResult(r);
      },
      (err: unknown) => {
        console.warn("tool result: not read", err);
        if (live) setResult(null);
      },
    );
    return () => {
      live = false;
    };
  }, [actions.tabId, callId]);
  if (result === "loading") {
    return (
      <p class="tool-section history-loading" role="status">
        {t("tool.resultLoading")}
      </p>
    );
  }
  if (result === null) return <p class="tool-section tool-result-gone">{t("tool.resultGone")}</p>;
  return (
    <div class="tool-full" data-tool-full={callId}>
      {result.args !== "" && (
        <div class="tool-section">
          <h4>{t("tool.arguments")}</h4>
          <pre>{result.args}</pre>
        </div>
      )}
      <div class="tool-section tool-result">
        <h4>{t("tool.output")}</h4>
        <pre>{result.output}</pre>
      </div>
    </div>
  );
}
