// Keeps the document painted in the desktop appearance: read once before the first render, read
// again whenever the shell says the appearance changed, and repainted when the system's colour
// preference moves while the mode is "auto".
import { GetThemeExperience, themeChangedEvent } from "../api/themes";
import { onEvent } from "../bridge";
import { appearanceFor, applyAppearance, type ExperienceLike } from "./appearance";

// How long the first render waits for the appearance; after that the page paints in the default
// look and repaints when the answer comes.
export const firstPaintWaitMs = 1500;

const darkQuery = "(prefers-color-scheme: dark)";

function prefersDark(win: Window): boolean {
  return typeof win.matchMedia === "function" && win.matchMedia(darkQuery).matches;
}

let last: ExperienceLike | null = null;
let generation = 0;

// Paints exp and keeps it for a later change of the system's preference.
export function paintExperience(exp: ExperienceLike, win: Window = window): void {
  last = exp;
  applyAppearance(appearanceFor(exp, prefersDark(win)), win.document.documentElement);
}

// Reads the appearance and paints it. An answer overtaken by a later read is dropped; a failed
// read leaves the page as it is.
export async function refreshAppearance(win: Window = window): Promise<void> {
  const mine = ++generation;
  try {
    const exp = await GetThemeExperience();
    if (mine === generation) paintExperience(exp, win);
  } catch (err) {
    console.warn("theme: the appearance could not be read", err);
  }
}

let stopWatching: (() => void) | null = null;

// Reads and paints the appearance, waiting at most firstPaintWaitMs, and from then on follows
// the shell's change events and the system's colour preference.
export async function startAppearance(win: Window = window): Promise<void> {
  stopWatching?.();
  const offEvent = onEvent(themeChangedEvent, () => {
    void refreshAppearance(win);
  });
  const media = typeof win.matchMedia === "function" ? win.matchMedia(darkQuery) : null;
  const onMedia = () => {
    if (last) paintExperience(last, win);
  };
  media?.addEventListener("change", onMedia);
  stopWatching = () => {
    offEvent();
    media?.removeEventListener("change", onMedia);
  };
  let timer: ReturnType<typeof setTimeout> | undefined;
  const waited = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, firstPaintWaitMs);
  });
  await Promise.race([refreshAppearance(win), waited]);
  clearTimeout(timer);
}

// Ends the watching started by startAppearance (tests).
export function stopAppearance(): void {
  stopWatching?.();
  stopWatching = null;
  last = null;
}
