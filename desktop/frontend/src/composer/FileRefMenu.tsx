// The composer's "@" menu: an "@" at the start of the text or after a space, followed by at
// least two characters, asks the shell for the workspace's matching files and folders once the
// typing pauses; choosing one puts "@" and its path into the text. Arrow keys move through the
// menu, Enter or Tab chooses, Escape closes it until the text changes.
import { useEffect, useRef, useState } from "preact/hooks";
import { entryLabel, SearchFileRefs, type DirEntry } from "../api/files";
import { t } from "../i18n";
import { chooseFileRef, fileRefMinChars, fileRefQuery } from "./fileRefs";
import { menuKeyDown } from "./menuKeys";
import type { Edit } from "./slash";

// The shell is asked once the typing has paused this long.
export const fileRefDelayMs = 150;

interface Shown {
  rows: DirEntry[];
  from: number; // index of the "@" of the reference the rows are for
}

export interface FileRefMenuHandle {
  element: preact.JSX.Element | null;
  update: (text: string, cursor: number) => void;
  keyDown: (e: KeyboardEvent, text: string, cursor: number) => boolean;
}

// The path a chosen row puts after the "@".
const refPath = (row: DirEntry) => row.path ?? row.name;

export function useFileRefMenu(tabId: string, apply: (edit: Edit) => void): FileRefMenuHandle {
  const [menu, setMenu] = useState<Shown | null>(null);
  const [selected, setSelected] = useState(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const asked = useRef(0);
  const dismissedFor = useRef<string | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
      clearTimeout(timer.current);
    },
    [],
  );

  const show = (next: Shown | null) => {
    setMenu(next);
    setSelected(0);
  };

  const update = (text: string, cursor: number) => {
    clearTimeout(timer.current);
    const n = ++asked.current;
    const q = fileRefQuery(text, cursor);
    if (dismissedFor.current !== text) dismissedFor.current = null;
    if (!q || q.query.length < fileRefMinChars || dismissedFor.current === text) {
      show(null);
      return;
    }
    // The rows shown for this reference stay while it is searched again.
    setMenu((now) => (now?.from === q.from ? now : null));
    timer.current = setTimeout(() => {
      SearchFileRefs(tabId, q.query).then(
        (rows) => {
          if (!live.current || asked.current !== n) return;
          show(rows.length > 0 ? { rows, from: q.from } : null);
        },
        (err: unknown) => {
          console.warn("file refs: not searched", err);
        },
      );
    }, fileRefDelayMs);
  };

  const close = (text: string) => {
    clearTimeout(timer.current);
    dismissedFor.current = text;
    asked.current++;
    show(null);
  };

  // Puts the row in place of the reference being typed; false when the cursor is no longer in
  // the reference the rows are for.
  const choose = (index: number, text: string, cursor: number): boolean => {
    const row = menu?.rows[index];
    const q = fileRefQuery(text, cursor);
    if (!menu || !row || q?.from !== menu.from) return false;
    const edit = chooseFileRef(text, cursor, menu.from, refPath(row));
    apply(edit);
    close(edit.text);
    return true;
  };

  const entries = menu?.rows.length ?? 0;
  const keyDown = (e: KeyboardEvent, text: string, cursor: number): boolean => {
    if (!menu) return false;
    return menuKeyDown(e, {
      entries,
      setSelected,
      choose: () => choose(selected, text, cursor),
      dismiss: () => {
        close(text);
      },
    });
  };

  const element =
    menu && entries > 0 ? (
      <div class="slash-menu file-ref-menu" data-menu="files" role="listbox" aria-label={t("fileRefs.label")}>
        {menu.rows.map((row, i) => (
          <div
            key={`${String(i)}:${refPath(row)}`}
            class={i === selected ? "slash-item slash-selected" : "slash-item"}
            role="option"
            aria-selected={i === selected}
            data-path={refPath(row)}
            data-kind={row.isDir ? "dir" : "file"}
            onMouseDown={(e) => {
              // The text box keeps the focus and its cursor.
              e.preventDefault();
              const box = (e.currentTarget as HTMLElement).closest(".composer")?.querySelector("textarea");
              if (box) choose(i, box.value, box.selectionStart);
            }}
          >
            <span class="slash-name">
              {row.isDir ? `${entryLabel(row)}/` : entryLabel(row)}
            </span>
            {row.displayPath !== undefined && <span class="slash-hint">{row.displayPath}</span>}
          </div>
        ))}
      </div>
    ) : null;
  return { element, update, keyDown };
}
