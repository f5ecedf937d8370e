// The sidebar's small pieces: a menu of actions opened from a row's "…" button or its context
// menu, reachable by keyboard (the first item takes the focus, arrows move it, Escape closes and
// gives the focus back), the inline rename field (Enter keeps the name, Escape or leaving the
// field drops it), and the small marks of rows.
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { t } from "../i18n";
import { ChatIcon } from "./icons";

export interface MenuItem {
  id: string;
  label: string;
  run: () => void;
  // A colour item: its swatch colour name ("" for none).
  swatch?: string;
  checked?: boolean;
  // Shown but not to be chosen.
  disabled?: boolean;
}

interface MenuProps {
  kind: string;
  label: string;
  items: MenuItem[];
  // The selector of the button that opens and closes the menu: a press there is not "outside".
  owner: string;
  onClose: (refocus: boolean) => void;
  // Shown below the items (what the items would act on, why they are off).
  children?: ComponentChildren;
}

// The items the focus may move to.
const focusable = "[role^=menuitem]:not(:disabled)";

export function Menu({ kind, label, items, owner, onClose, children }: MenuProps) {
  const el = useRef<HTMLDivElement>(null);
  // The first item that can be chosen takes the focus, also when items become choosable while
  // the menu holds the focus itself.
  const choosable = items.filter((item) => item.disabled !== true).map((item) => item.id).join("\n");
  useLayoutEffect(() => {
    const menu = el.current;
    if (!menu) return;
    const focused = document.activeElement;
    if (focused !== menu && focused instanceof Node && menu.contains(focused)) return;
    (menu.querySelector<HTMLElement>(focusable) ?? menu).focus();
  }, [choosable]);
  // A press outside the menu closes it.
  useEffect(() => {
    const away = (e: Event) => {
      if (e.target instanceof Node && el.current?.contains(e.target)) return;
      if (e.target instanceof Element && e.target.closest(owner)) return;
      onClose(false);
    };
    document.addEventListener("pointerdown", away, true);
    return () => {
      document.removeEventListener("pointerdown", away, true);
    };
  }, [onClose, owner]);
  const move = (by: number) => {
    const all = [...(el.current?.querySelectorAll<HTMLElement>(focusable) ?? [])];
    if (all.length === 0) return;
    const at = all.indexOf(document.activeElement as HTMLElement);
    all[(at + by + all.length) % all.length]?.focus();
  };
  return (
    <div
      ref={el}
      class="menu"
      role="menu"
      aria-label={label}
      data-menu={kind}
      tabIndex={-1}
      onKeyDown={(e) => {
        if (e.key === "ArrowDown" || e.key === "ArrowRight") move(1);
        else if (e.key === "ArrowUp" || e.key === "ArrowLeft") move(-1);
        else if (e.key === "Escape") onClose(true);
        else if (e.key === "Tab") onClose(false);
        else return;
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      {items.map((item) => (
        <button
          key={item.id}
          type="button"
          role={item.swatch === undefined ? "menuitem" : "menuitemradio"}
          aria-checked={item.swatch === undefined ? undefined : item.checked === true}
          class={item.swatch === undefined ? "menu-item" : "menu-item menu-swatch"}
          data-item={item.id}
          data-colour={item.swatch}
          disabled={item.disabled === true}
          title={item.swatch === undefined ? undefined : item.label}
          aria-label={item.swatch === undefined ? undefined : item.label}
          onClick={() => {
            onClose(true);
            item.run();
          }}
        >
          {item.swatch === undefined ? item.label : null}
        </button>
      ))}
      {children}
    </div>
  );
}

// A small mark of a row: "isolated", "recovered", "current", a bot chat's label, ...
interface BadgeProps {
  kind: string;
  text: string;
  title?: string | undefined;
}

export function Badge({ kind, text, title }: BadgeProps) {
  return (
    <span class="node-badge" data-badge={kind} title={title}>
      {text}
    </span>
  );
}

interface RenameProps {
  initial: string;
  label: string;
  // The new name, or null when the rename was dropped.
  onDone: (value: string | null) => void;
}

export function RenameField({ initial, label, onDone }: RenameProps) {
  const [value, setValue] = useState(initial);
  const el = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  const finish = (v: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(v);
  };
  useLayoutEffect(() => {
    el.current?.focus();
    el.current?.select();
  }, []);
  return (
    <input
      ref={el}
      class="rename-field"
      aria-label={label}
      value={value}
      onInput={(e) => {
        setValue(e.currentTarget.value);
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter" && !e.isComposing) finish(e.currentTarget.value);
        else if (e.key === "Escape") finish(null);
        else return;
        e.preventDefault();
        e.stopPropagation();
      }}
      onBlur={() => {
        finish(null);
      }}
      onClick={(e) => {
        e.stopPropagation();
      }}
    />
  );
}

// After a menu is gone, the button that opened it (the first element matching selector) takes
// the focus back on the next tick, unless what the item did took it. Returns the timer.
export function refocusMenuButton(selector: string): ReturnType<typeof setTimeout> {
  return setTimeout(() => {
    const focused = document.activeElement;
    if (focused !== null && focused !== document.body && focused.isConnected) return;
    document.querySelector<HTMLElement>(selector)?.focus();
  }, 0);
}

// The mark of a tab (or of the tree row of what it shows) that a chat has taken over: its
// messages drive the tab until the chat releases it or the desktop's own input takes it back.
export function RemoteControlledMark() {
  return (
    <span
      class="remote-controlled"
      data-testid="tab-remote-controlled"
      role="img"
      aria-label={t("tabs.remoteControlled")}
      title={t("tabs.remoteControlled")}
    >
      <ChatIcon />
    </span>
  );
}
