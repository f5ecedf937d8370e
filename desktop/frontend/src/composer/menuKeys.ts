// The keys of the composer's completion menus (commands, file references): the arrows move the
// selection round the list, Enter or Tab (without Shift) chooses, Escape dismisses.
import type { StateUpdater } from "preact/hooks";

export interface MenuKeyActions {
  entries: number;
  setSelected: (update: StateUpdater<number>) => void;
  // False: nothing was chosen, and the key is left to the composer.
  choose: () => boolean;
  dismiss: () => void;
}

// Whether the key was the menu's (the composer then leaves it alone).
export function menuKeyDown(e: KeyboardEvent, a: MenuKeyActions): boolean {
  if (a.entries === 0 || e.isComposing) return false;
  switch (e.key) {
    case "ArrowDown":
      a.setSelected((i) => (i + 1) % a.entries);
      return true;
    case "ArrowUp":
      a.setSelected((i) => (i - 1 + a.entries) % a.entries);
      return true;
    case "Enter":
    case "Tab":
      if (e.shiftKey) return false;
      return a.choose();
    case "Escape":
      a.dismiss();
      return true;
    default:
      return false;
  }
}
