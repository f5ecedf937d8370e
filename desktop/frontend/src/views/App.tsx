import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { ListTabs, type TabMeta } from "../api/conversation";
import { obj, strings } from "../api/read";
import {
  ActivateTopic,
  CloseTab,
  EnsureBlankSurface,
  EnsureBlankTab,
  OpenGlobalTab,
  OpenProjectTab,
  OpenTopicSession,
  ReorderTabs,
  SetActiveTab,
} from "../api/tabs";
import { NeedsOnboarding } from "../api/providers";
import { IsMainWindowMaximised } from "../api/window";
import { messageOf, onEvent } from "../bridge";
import { attachDroppedPaths } from "../composer/attachments";
import { ConversationStore } from "../conversation/store";
import { LocaleContext, t, useLocaleState } from "../i18n";
import { ConfigWarnings } from "./ConfigWarnings";
import { Conversation } from "./Conversation";
import { Onboarding } from "./Onboarding";
import { ProviderTrustDialog } from "./ProviderTrustDialog";
import { RemotePrompts } from "./RemotePrompts";
import { ResizeHandles } from "./ResizeHandles";
import { SettingsPage } from "./SettingsPage";
import { Sidebar } from "./Sidebar";
import { sameOrder } from "./tabDrag";
import { TabStrip } from "./TabStrip";
import { TitleBar } from "./TitleBar";
import { useCoalesced } from "./useCoalesced";
import { WorkbenchBanner } from "./WorkbenchTarget";
import { watchWindowState } from "./windowState";
import { installZoomKeys } from "./zoom";

// A short message at the foot of the page; a newer one of the same key replaces it.
interface Note {
  key: string;
  text: string;
  tone: "info" | "error";
}

// The maximised state is asked again once the window has stopped resizing for this long.
export const maximisedRefreshMs = 150;

// The tabs are listed at most once in this long, however many events ask for it.
export const relistIntervalMs = 250;

// What the page says of a "session:recovered" payload.
export function recoveredText(payload: unknown): string {
  const p = obj(payload);
  if (p.existing === true) return t("session.recoveredExisting");
  const topic = typeof p.topicTitle === "string" ? p.topicTitle.trim() : "";
  return topic === "" ? t("session.recovered") : t("session.recoveredTopic", { topic });
}

// What the page says of a "session:recovery-failed" payload.
export function recoveryFailedText(payload: unknown): string {
  const reason = obj(payload).reason;
  return reason === "lease_held" ? t("session.recoveryHeld") : t("session.recoveryLocked");
}

// The same ids, whatever their order.
const sameTabs = (a: readonly string[], b: readonly string[]) =>
  sameOrder([...a].sort(), [...b].sort());

function inOrder(tabs: TabMeta[], ids: readonly string[]): TabMeta[] {
  const byId = new Map(tabs.map((tab) => [tab.id, tab]));
  return ids.map((id) => byId.get(id)).filter((tab): tab is TabMeta => tab !== undefined);
}

// The open tabs, listed again whenever a runtime becomes ready or is rebuilt and whenever the
// projects' tree changes, at most once per interval; each view's epoch and running state go to
// the conversations. relist asks for a listing the same way.
function useTabs(store: ConversationStore, intervalMs: number) {
  const [tabs, setTabs] = useState<TabMeta[]>([]);
  useLayoutEffect(() => store.attach(), [store]);
  const relist = useCoalesced(
    (live) => {
      const mark = store.epochs.mark();
      return ListTabs().then(
        (known) => {
          if (!live()) return;
          for (const tab of known) {
            store.applyView(tab.id, tab.runtime.epoch, tab.running, mark);
          }
          setTabs(known);
        },
        (err: unknown) => {
          console.warn("tabs: not listed", err);
        },
      );
    },
    intervalMs,
    tabEvents,
  );
  return { tabs, setTabs, relist };
}

const tabEvents = ["agent:ready", "runtime:rebuilt", "project-tree:changed"] as const;

interface Props {
  // The layout keeps one tab: the strip shows only the active one.
  singleSurface?: boolean;
  relistMs?: number;
}

// The application shell: title bar, tab strip, resize handles, the sidebar and the main area.
// The root holds the interface language, so a new one re-renders the whole page.
export function App(props: Props) {
  const locale = useLocaleState();
  return (
    <LocaleContext.Provider value={locale}>
      <Shell {...props} />
    </LocaleContext.Provider>
  );
}

function Shell({ singleSurface = false, relistMs = relistIntervalMs }: Props) {
  const [store] = useState(() => new ConversationStore());
  const { tabs, setTabs, relist } = useTabs(store, relistMs);
  // The order a reorder asked for, shown until the shell has answered.
  const [asked, setAsked] = useState<string[] | null>(null);
  const shownTabs = asked && sameTabs(asked, tabs.map((tab) => tab.id)) ? inOrder(tabs, asked) : tabs;
  const activeTab = tabs.find((tab) => tab.active) ?? tabs[0];
  // The tab a drop lands in: the one active when the paths were dropped.
  const activeTabId = useRef("");
  activeTabId.current = activeTab?.id ?? "";
  const [maximised, setMaximised] = useState(false);
  const [dropped, setDropped] = useState<string[]>([]);
  const [notes, setNotes] = useState<Note[]>([]);
  const [settingsOpen, setSettingsOpen] = useState(false);
  // The first-run screen: shown once the shell says no provider can be used yet.
  const [onboarding, setOnboarding] = useState(false);

  const showNote = useCallback((key: string, text: string, tone: Note["tone"]) => {
    setNotes((now) => [...now.filter((n) => n.key !== key), { key, text, tone }]);
  }, []);

  // A tab operation: a refusal shows its text; either way the tabs are listed again, so the
  // strip shows what the shell has, not what was asked for.
  const tabOperation = useCallback(
    (op: () => Promise<unknown>, onDone: () => void = () => {}): Promise<void> =>
      op()
        .then(
          () => {
            setNotes((now) => now.filter((n) => n.key !== "tabs"));
            onDone();
          },
          (err: unknown) => {
            showNote("tabs", messageOf(err), "error");
          },
        )
        .finally(relist),
    [showNote, relist],
  );

  const reorder = (ids: string[]) => {
    // The tabs changed while the drag went on: the shell would refuse the stale order.
    if (!sameTabs(ids, tabs.map((tab) => tab.id))) {
      relist();
      return;
    }
    setAsked(ids);
    void tabOperation(
      () => ReorderTabs(ids),
      () => {
        setTabs((now) => (sameTabs(ids, now.map((tab) => tab.id)) ? inOrder(now, ids) : now));
      },
    ).finally(() => {
      setAsked(null);
    });
  };

  const newTab = () => {
    if (!activeTab) return;
    const ensure = singleSurface ? EnsureBlankSurface : EnsureBlankTab;
    void tabOperation(() => ensure(activeTab.scope, activeTab.workspaceRoot));
  };
  // A topic or session of the sidebar: the single-surface layouts keep only its tab open.
  // A session row opens that session; a topic row (no session path) opens the topic's tab, as
  // the single surface's ActivateTopic does.
  const openTopic = (scope: string, root: string, topicId: string, sessionPath: string) => {
    void tabOperation(() => {
      if (singleSurface) return ActivateTopic(scope, root, topicId, sessionPath);
      if (sessionPath !== "") return OpenTopicSession(scope, root, topicId, sessionPath);
      return scope === "project" ? OpenProjectTab(root, topicId) : OpenGlobalTab(topicId);
    });
  };
  const checkpointNotice = useCallback(
    (text: string, tone: Note["tone"]) => {
      showNote("checkpoint", text, tone);
    },
    [showNote],
  );
  // A fork opened its tab (active when the forked one was): the strip shows it.
  const forked = useCallback(
    (tab: TabMeta | null) => {
      if (!tab) showNote("checkpoint", t("checkpoint.notReady"), "error");
      relist();
    },
    [showNote, relist],
  );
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
  useLayoutEffect(() => {
    const offs = [
      onEvent("shell:files-dropped", (paths: unknown) => {
        setDropped(strings(paths));
        void attachDroppedPaths(strings(paths), activeTabId.current);
      }),
      onEvent("session:recovered", (payload: unknown) => {
        showNote("recovery", recoveredText(payload), "info");
        relist();
      }),
      onEvent("session:recovery-failed", (payload: unknown) => {
        showNote("recovery", recoveryFailedText(payload), "error");
      }),
    ];
    return () => {
      for (const off of offs) off();
    };
  }, [showNote, relist]);

  // Asked at start and whenever the settings close (a provider may have been made usable there).
  const checkOnboarding = useCallback(() => {
    NeedsOnboarding().then(setOnboarding, (err: unknown) => {
      console.warn("onboarding: not asked", err);
    });
  }, []);
  useEffect(checkOnboarding, [checkOnboarding]);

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
        showNote("zoom", t("zoom.note", { percent: Math.round(factor * 100) }), "info");
      },
      (err) => {
        showNote("zoom", t("zoom.failed", { error: err.message }), "error");
      },
    );
    return () => {
      window.removeEventListener("resize", onResize);
      clearTimeout(resizeTimer);
      stopWatching();
      removeKeys();
    };
  }, [refreshMaximised, showNote]);

  return (
    <div class={maximised ? "shell shell-maximised" : "shell"}>
      <TitleBar maximised={maximised} onToggled={refreshMaximised} />
      {tabs.length > 0 && (
        <TabStrip
          tabs={shownTabs}
          singleSurface={singleSurface}
          canAdd={activeTab !== undefined}
          onActivate={(id) => {
            void tabOperation(() => SetActiveTab(id));
          }}
          onClose={(id) => {
            void tabOperation(() => CloseTab(id));
          }}
          onReorder={reorder}
          onNew={newTab}
        />
      )}
      <ConfigWarnings />
      <WorkbenchBanner />
      <div class="shell-body">
        <Sidebar
          activeTab={activeTab}
          tabs={tabs}
          reloadMs={relistMs}
          onOpen={openTopic}
          onResumed={(tabId, page) => {
            store.resumed(tabId, page);
            relist();
          }}
          onTabsChanged={relist}
          onOpenSettings={() => {
            setSettingsOpen(true);
          }}
        />
        <main class={activeTab ? "workspace workspace-tab" : "workspace"}>
          {activeTab ? (
            <Conversation
              key={activeTab.id}
              store={store}
              tab={activeTab}
              onRetry={() => tabOperation(() => SetActiveTab(activeTab.id))}
              onNotice={checkpointNotice}
              onForked={forked}
            />
          ) : (
            <section class="starting" role="status" aria-live="polite">
              <div class="spinner" aria-hidden="true" />
              <h1>{t("workspace.starting")}</h1>
              <p>{t("workspace.startingDetail")}</p>
            </section>
          )}
          {settingsOpen && (
            <SettingsPage
              reloadMs={relistMs}
              onClose={() => {
                setSettingsOpen(false);
                checkOnboarding();
              }}
            />
          )}
          {onboarding && !settingsOpen && (
            <Onboarding
              onConnected={(warning) => {
                setOnboarding(false);
                if (warning !== "") showNote("onboarding", warning, "info");
                relist();
              }}
              onLater={() => {
                setOnboarding(false);
              }}
              onOtherProvider={() => {
                setOnboarding(false);
                setSettingsOpen(true);
              }}
            />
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
          {notes.length > 0 && (
            <div class="notes">
              {notes.map((note) => (
                <div
                  key={note.key}
                  class={`note note-${note.tone}`}
                  role={note.tone === "error" ? "alert" : "status"}
                  data-note={note.key}
                >
                  <span>{note.text}</span>
                  <button
                    type="button"
                    class="note-dismiss"
                    onClick={() => {
                      setNotes((now) => now.filter((n) => n !== note));
                    }}
                  >
                    {t("note.dismiss")}
                  </button>
                </div>
              ))}
            </div>
          )}
        </main>
      </div>
      {!maximised && <ResizeHandles />}
      <RemotePrompts />
      <ProviderTrustDialog />
    </div>
  );
}
