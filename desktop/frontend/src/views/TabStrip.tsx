// The strip of open tabs: each shows its topic, its workspace, its colour and whether it works
// or is not ready, and whether a chat drives it; a click activates it, its button closes it, and a drag sideways moves it.
// The "+" button opens an empty tab. In the single-surface layouts only the active tab shows.
import { useEffect, useRef, useState } from "preact/hooks";
import type { TabMeta } from "../api/conversation";
import { t } from "../i18n";
import { CloseIcon, PlusIcon } from "./icons";
import { RemoteControlledMark } from "./Menu";
import { dragOrder, sameOrder, type Span } from "./tabDrag";

// A press becomes a drag once the pointer went this far sideways.
export const dragThresholdPx = 5;

interface Props {
  tabs: TabMeta[];
  singleSurface: boolean;
  canAdd: boolean;
  onActivate: (id: string) => void;
  onClose: (id: string) => void;
  onReorder: (ids: string[]) => void;
  onNew: () => void;
}

export type TabState = "running" | "starting" | "blocked" | "failed" | "closing" | "ready";

export function tabState(tab: TabMeta): TabState {
  if (tab.running) return "running";
  switch (tab.runtime.phase) {
    case "lease_blocked":
      return "blocked";
    case "failed":
      return "failed";
    case "closing":
      return "closing";
    case "ready":
      return tab.ready ? "ready" : "starting";
    default:
      return "starting";
  }
}

const stateText: Record<TabState, () => string> = {
  running: () => t("tabs.running"),
  starting: () => t("runtime.starting"),
  blocked: () => t("tabs.blocked"),
  failed: () => t("tabs.failed"),
  closing: () => t("runtime.closing"),
  ready: () => t("runtime.ready"),
};

// A colour the strip may paint with: "#rgb", "#rrggbb" (with alpha too) or a colour name.
const colourPattern = /^(#[0-9a-f]{3,4}|#[0-9a-f]{6}|#[0-9a-f]{8}|[a-z]{3,20})$/i;

export const tabTitle = (tab: TabMeta) => tab.topicTitle || tab.label || t("tabs.untitled");

function measure(strip: HTMLElement | null): Map<string, Span> {
  const places = new Map<string, Span>();
  for (const el of strip?.querySelectorAll<HTMLElement>(".tab[data-tab-id]") ?? []) {
    const r = el.getBoundingClientRect();
    places.set(el.dataset.tabId ?? "", { left: r.left, width: r.width });
  }
  return places;
}

export function TabStrip({ tabs, singleSurface, canAdd, onActivate, onClose, onReorder, onNew }: Props) {
  const strip = useRef<HTMLDivElement>(null);
  // The order shown while a tab is dragged, and which tab that is.
  const [preview, setPreview] = useState<{ id: string; order: string[] } | null>(null);
  // A finished drag's pointer release also clicks: that click activates nothing.
  const dragged = useRef(false);
  const endDrag = useRef<(() => void) | null>(null);
  useEffect(
    () => () => {
      endDrag.current?.();
    },
    [],
  );

  const ids = tabs.map((tab) => tab.id);
  const byId = new Map(tabs.map((tab) => [tab.id, tab]));
  const order =
    preview && sameOrder([...preview.order].sort(), [...ids].sort()) ? preview.order : ids;
  let shown = order.map((id) => byId.get(id)).filter((tab): tab is TabMeta => tab !== undefined);
  if (singleSurface) shown = [tabs.find((tab) => tab.active) ?? tabs[0]].filter((x) => x !== undefined);

  const startPress = (e: PointerEvent, id: string) => {
    dragged.current = false;
    if (e.button !== 0 || singleSurface || tabs.length < 2) return;
    if (e.target instanceof Element && e.target.closest(".tab-close")) return;
    endDrag.current?.();
    const from = ids;
    const startX = e.clientX;
    let places: Map<string, Span> | null = null;
    let now = from;
    const detach = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", release);
      window.removeEventListener("pointercancel", release);
      endDrag.current = null;
    };
    const move = (m: PointerEvent) => {
      if (m.pointerId !== e.pointerId) return;
      if (!places) {
        if (Math.abs(m.clientX - startX) < dragThresholdPx) return;
        places = measure(strip.current);
      }
      now = dragOrder(from, places, id, m.clientX);
      setPreview({ id, order: now });
    };
    const release = (u: PointerEvent) => {
      if (u.pointerId !== e.pointerId) return;
      detach();
      if (!places) return;
      // The click that follows the release comes before this timer runs.
      dragged.current = true;
      setTimeout(() => {
        dragged.current = false;
      }, 0);
      setPreview(null);
      if (u.type === "pointerup" && !sameOrder(now, from)) onReorder(now);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", release);
    window.addEventListener("pointercancel", release);
    endDrag.current = detach;
  };

  return (
    <nav class="tabstrip" aria-label={t("tabs.label")}>
      <div class="tabstrip-tabs" role="tablist" ref={strip}>
        {shown.map((tab) => {
          const state = tabState(tab);
          const title = tabTitle(tab);
          const colour = tab.projectColor !== undefined && colourPattern.test(tab.projectColor)
            ? tab.projectColor
            : undefined;
          const place = [tab.workspacePath ?? tab.workspaceRoot, tab.gitBranch].filter(Boolean);
          return (
            <div
              key={tab.id}
              class={[
                "tab",
                tab.active ? "tab-active" : "",
                preview?.id === tab.id ? "tab-dragging" : "",
              ]
                .filter(Boolean)
                .join(" ")}
              data-tab-id={tab.id}
              data-state={state}
              style={colour ? { "--tab-color": colour } : undefined}
              onPointerDown={(e) => {
                startPress(e, tab.id);
              }}
            >
              <button
                type="button"
                role="tab"
                class="tab-main"
                aria-selected={tab.active}
                title={[title, ...place].join("\n")}
                onClick={() => {
                  if (dragged.current) {
                    dragged.current = false;
                    return;
                  }
                  if (!tab.active) onActivate(tab.id);
                }}
              >
                <span class="tab-state" data-state={state} role="img" aria-label={stateText[state]()} />
                <span class="tab-text">
                  <span class="tab-title">{title}</span>
                  <span class="tab-workspace">{tab.workspaceName}</span>
                </span>
                {tab.remoteControlled === true && <RemoteControlledMark />}
              </button>
              <button
                type="button"
                class="tab-close"
                aria-label={t("tabs.close", { title })}
                title={t("tabs.close", { title })}
                onClick={(e) => {
                  e.stopPropagation();
                  onClose(tab.id);
                }}
              >
                <CloseIcon />
              </button>
            </div>
          );
        })}
      </div>
      <button
        type="button"
        class="tabstrip-new"
        aria-label={t("tabs.new")}
        title={t("tabs.new")}
        disabled={!canAdd}
        onClick={onNew}
      >
        <PlusIcon />
      </button>
    </nav>
  );
}
