import { useCallback, useEffect, useLayoutEffect, useState } from "preact/hooks";
import { ListTabs, type TabMeta } from "../api/conversation";
import { IsMainWindowMaximised } from "../api/window";
import { onEvent } from "../bridge";
import { ConversationStore } from "../conversation/store";
import { t } from "../i18n";
import { Conversation } from "./Conversation";
import { ResizeHandles } from "./ResizeHandles";
import { TitleBar } from "./TitleBar";
import { watchWindowState } from "./windowState";
import { installZoomKeys } from "./zoom";

type Note = { kind: "zoom"; percent: number } | { kind: "zoomFailed"; error: string };

// The maximised state is asked again once the window has stopped resizing for this long.
export const maximisedRefreshMs = 150;

function pathsOf(payload: unknown): string[] {
  return Array.isArray(payload) ? payload.filter((p): p is string => typeof p === "string") : [];
}

// The open tabs, asked for again whenever a runtime becomes ready or is rebuilt; each view's
// epoch and running state go to the conversations.
function useTabs(store: ConversationStore): TabMeta[] {
  const [tabs, setTabs] = useState<TabMeta[]>([]);
  const refresh = useCallback(() => {
    const mark = store.epochs.mark();
    ListTabs().then(
      (list) => {
        const known = Array.isArray(list) ? list : [];
        for (const tab of known) {
          store.applyView(tab.id, tab.runtime.epoch, tab.running, mark);
        }
        setTabs(known);
      },
      (err: unknown) => {
        console.warn("tabs: not listed", err);
      },
    );
  }, [store]);
  useLayoutEffect(() => {
    const detach = store.attach();
    const offReady = onEvent("agent:ready", refresh);
    const offRebuilt = onEvent("runtime:rebuilt", refresh);
    refresh();
    return () => {
      detach();
      offReady();
      offRebuilt();
    };
  }, [store, refresh]);
  return tabs;
}

// The application shell: title bar, resize handles and the main area.
export function App() {
  const [store] = useState(() => new ConversationStore());
  const tabs = useTabs(store);
  const activeTab = tabs.find((tab) => tab.active) ?? tabs[0];
  const [maximised, setMaximised] = useState(false);
  const [dropped, setDropped] = useState<string[]>([]);
  const [note, setNote] = useState<Note | null>(null);

  const refreshMaximised = useCallback(() => {
    IsMainWindowMaximised().then(
      (m) => {
        setMaximised(m);
      },
      (err: unknown) => {
        console.error("window: maximised state unknown", err);
      },
    );
  }, []);

  // A layout effect runs while the first render commits, so the listener is in place before the
  // bridge tells the shell that the page listens (events held until then come at once).
  useLayoutEffect(
    () =>
      onEvent("shell:files-dropped", (paths: unknown) => {
        setDropped(pathsOf(paths));
      }),
    [],
  );

  useEffect(() => {
    refreshMaximised();
    let resizeTimer: ReturnType<typeof setTimeout> | undefined;
    const onResize = () => {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(refreshMaximised, maximisedRefreshMs);
    };
    window.addEventListener("resize", onResize);
    const stopWatching = watchWindowState(window);
    const removeKeys = installZoomKeys(
      window,
      (factor) => {
        setNote({ kind: "zoom", percent: Math.round(factor * 100) });
      },
      (err) => {
        setNote({ kind: "zoomFailed", error: err.message });
      },
    );
    return () => {
      window.removeEventListener("resize", onResize);
      clearTimeout(resizeTimer);
      stopWatching();
      removeKeys();
    };
  }, [refreshMaximised]);

  return (
    <div class={maximised ? "shell shell-maximised" : "shell"}>
      <TitleBar maximised={maximised} onToggled={refreshMaximised} />
      <main class={activeTab ? "workspace workspace-tab" : "workspace"}>
        {activeTab ? (
          <Conversation key={activeTab.id} store={store} tab={activeTab} />
        ) : (
          <section class="starting" role="status" aria-live="polite">
            <div class="spinner" aria-hidden="true" />
            <h1>{t("workspace.starting")}</h1>
            <p>{t("workspace.startingDetail")}</p>
          </section>
        )}
        {dropped.length > 0 && (
          <section class="dropped" aria-labelledby="dropped-title">
            <h2 id="dropped-title">{t("files.dropped")}</h2>
            <ul>
              {dropped.map((path, i) => (
                <li key={`${String(i)}:${path}`} title={path}>
                  {path}
                </li>
              ))}
            </ul>
          </section>
        )}
        {note && (
          <div class="note" role="status">
            <span>
              {note.kind === "zoom"
                ? t("zoom.note", { percent: note.percent })
                : t("zoom.failed", { error: note.error })}
            </span>
            <button
              type="button"
              class="note-dismiss"
              onClick={() => {
                setNote(null);
              }}
            >
              {t("zoom.dismiss")}
            </button>
          </div>
        )}
      </main>
      {!maximised && <ResizeHandles />}
    </div>
  );
}
