// The composer's slash menu. A "/" at the start of the text lists the session's commands whose
// name begins with what follows it, grouped; once a command is named and followed by a space,
// the session completes its arguments. Arrow keys move through the menu, Enter or Tab chooses,
// Escape closes it until the text changes.
import { useEffect, useRef, useState } from "preact/hooks";
import { Commands, SlashArgs, type CommandInfo, type SlashArgItem } from "../api/catalogue";
import { t, type MessageKey } from "../i18n";
import {
  chooseArg,
  chooseCommand,
  groupCommands,
  matchingCommands,
  slashQuery,
  type Edit,
} from "./slash";
import { menuKeyDown } from "./menuKeys";

type Menu =
  | { kind: "commands"; rows: CommandInfo[] }
  | { kind: "args"; items: SlashArgItem[]; from: number; input: string }
  | null;

const knownGroups = new Set(["actions", "management", "integrations", "skills", "subagents"]);

const groupTitle = (group: string) =>
  knownGroups.has(group) ? t(`slash.group.${group}` as MessageKey) : group;

export interface SlashMenuHandle {
  // The menu's element, or null while it is closed.
  element: preact.JSX.Element | null;
  // The text or the cursor moved.
  update: (text: string, cursor: number) => void;
  // A key pressed in the text box; true when the menu took it.
  keyDown: (e: KeyboardEvent, text: string, cursor: number) => boolean;
}

// apply puts an edit into the text box (text and cursor).
export function useSlashMenu(apply: (edit: Edit) => void): SlashMenuHandle {
  const [menu, setMenu] = useState<Menu>(null);
  const [selected, setSelected] = useState(0);
  const commands = useRef<CommandInfo[] | null>(null);
  const asked = useRef(0);
  const dismissedFor = useRef<string | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const show = (next: Menu) => {
    setMenu(next);
    setSelected(0);
  };

  const update = (text: string, cursor: number) => {
    const n = ++asked.current;
    const q = dismissedFor.current === text ? null : slashQuery(text, cursor);
    if (dismissedFor.current !== text) dismissedFor.current = null;
    if (!q) {
      // The catalogue is read again the next time the menu opens.
      commands.current = null;
      show(null);
      return;
    }
    if (q.kind === "commands") {
      const rows = (list: CommandInfo[]) => {
        if (!live.current || asked.current !== n) return;
        show({ kind: "commands", rows: matchingCommands(list, q.prefix) });
      };
      if (commands.current) {
        rows(commands.current);
        return;
      }
      Commands().then(
        (list) => {
          commands.current = list;
          rows(list);
        },
        (err: unknown) => {
          console.warn("slash: commands not listed", err);
        },
      );
      return;
    }
    SlashArgs(q.input).then(
      (r) => {
        if (!live.current || asked.current !== n) return;
        const { items, from } = r;
        show(items.length > 0 ? { kind: "args", items, from, input: q.input } : null);
      },
      (err: unknown) => {
        console.warn("slash: arguments not completed", err);
      },
    );
  };

  const entries = menu ? (menu.kind === "commands" ? menu.rows.length : menu.items.length) : 0;

  const choose = (index: number, text: string, cursor: number) => {
    if (!menu) return;
    let edit: Edit;
    let again = true;
    if (menu.kind === "commands") {
      const row = menu.rows[index];
      if (!row) return;
      edit = chooseCommand(text, cursor, row.name);
    } else {
      const item = menu.items[index];
      // The completion is of text that has changed since: it is not applied.
      if (!item || text.slice(0, cursor) !== menu.input) return;
      edit = chooseArg(text, cursor, menu.from, item.insert);
      again = item.descend;
    }
    apply(edit);
    if (again) {
      update(edit.text, edit.cursor);
    } else {
      dismissedFor.current = edit.text;
      asked.current++;
      show(null);
    }
  };

  const keyDown = (e: KeyboardEvent, text: string, cursor: number): boolean => {
    if (!menu) return false;
    return menuKeyDown(e, {
      entries,
      setSelected,
      choose: () => {
        choose(selected, text, cursor);
        return true;
      },
      dismiss: () => {
        dismissedFor.current = text;
        asked.current++;
        show(null);
      },
    });
  };

  // The box's text and cursor at the time of a click on an entry.
  const pickerProps = (index: number) => ({
    "aria-selected": index === selected,
    class: index === selected ? "slash-item slash-selected" : "slash-item",
    role: "option" as const,
    onMouseDown: (e: MouseEvent) => {
      // The text box keeps the focus and its cursor.
      e.preventDefault();
      const box = (e.currentTarget as HTMLElement).closest(".composer")?.querySelector("textarea");
      if (box) choose(index, box.value, box.selectionStart);
    },
  });

  let element: preact.JSX.Element | null = null;
  if (menu && entries > 0) {
    let index = 0;
    element =
      menu.kind === "commands" ? (
        <div class="slash-menu" data-menu="commands" role="listbox" aria-label={t("slash.label")}>
          {groupCommands(menu.rows).map((g) => (
            <div key={g.group} class="slash-group" data-group={g.group} role="group">
              {g.group !== "" && <div class="slash-group-title">{groupTitle(g.group)}</div>}
              {g.commands.map((c) => {
                const props = pickerProps(index++);
                return (
                  <div key={c.name} {...props} data-command={c.name} data-kind={c.kind}>
                    <span class="slash-name">/{c.name}</span>
                    {c.hint !== undefined && <span class="slash-hint">{c.hint}</span>}
                    <span class="slash-desc">{c.description}</span>
                  </div>
                );
              })}
            </div>
          ))}
        </div>
      ) : (
        <div
          class="slash-menu"
          data-menu="args"
          data-input={menu.input}
          role="listbox"
          aria-label={t("slash.label")}
        >
          {menu.items.map((item, i) => (
            <div key={`${String(i)}:${item.insert}`} {...pickerProps(i)} data-insert={item.insert}>
              <span class="slash-name">{item.label || item.insert}</span>
              {item.hint !== "" && <span class="slash-hint">{item.hint}</span>}
            </div>
          ))}
        </div>
      );
  }
  return { element, update, keyDown };
}
