// Keeps the saved window state in step with the window: after a resize or a move (seen by a poll
// of the position, which has no event), the size, position and maximised state are saved once the
// window has been still for a moment.
import { IsMainWindowMaximised, SaveWindowState } from "../api/window";

interface Geometry {
  width: number;
  height: number;
  x: number;
  y: number;
}

export interface WindowStateOptions {
  debounceMs?: number;
  pollMs?: number;
  isMaximised?: () => Promise<boolean>;
  save?: typeof SaveWindowState;
}

function geometryOf(win: Window): Geometry {
  return {
    width: Math.round(win.outerWidth),
    height: Math.round(win.outerHeight),
    x: Math.round(win.screenX),
    y: Math.round(win.screenY),
  };
}

const same = (a: Geometry | null, b: Geometry) =>
  a !== null && a.width === b.width && a.height === b.height && a.x === b.x && a.y === b.y;

// Starts watching; returns the function that stops it.
export function watchWindowState(win: Window = window, options: WindowStateOptions = {}) {
  const debounceMs = options.debounceMs ?? 500;
  const pollMs = options.pollMs ?? 1000;
  const isMaximised = options.isMaximised ?? IsMainWindowMaximised;
  const save = options.save ?? SaveWindowState;

  let seen = geometryOf(win);
  // The size and place of the window when it was last not maximised: a maximised window is saved
  // with these, so that restoring it after the next start gives the size the user had.
  let normal: Geometry | null = null;
  let saved: { geometry: Geometry; maximised: boolean } | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stopped = false;

  // Saves run one after another, so the newest state is the one written last.
  let queue: Promise<void> = Promise.resolve();

  async function saveNow() {
    const current = geometryOf(win);
    if (current.width <= 0 || current.height <= 0) return;
    let maximised = false;
    try {
      maximised = await isMaximised();
    } catch (err) {
      console.warn("window state: maximised state unknown", err);
    }
    if (!maximised) normal = current;
    // A window maximised since it opened has no size of its own yet: what was saved before (the
    // state it opened with) stays until it is restored.
    if (maximised && !normal) return;
    const geometry = maximised && normal ? normal : current;
    if (stopped) return;
    if (saved && saved.maximised === maximised && same(saved.geometry, geometry)) return;
    saved = { geometry, maximised };
    try {
      await save(geometry.width, geometry.height, geometry.x, geometry.y, maximised);
    } catch (err) {
      saved = null;
      console.warn("window state: not saved", err);
    }
  }

  function changed() {
    seen = geometryOf(win);
    clearTimeout(timer);
    timer = setTimeout(() => {
      queue = queue.then(saveNow);
    }, debounceMs);
  }

  const poll = setInterval(() => {
    if (!same(seen, geometryOf(win))) changed();
  }, pollMs);
  win.addEventListener("resize", changed);
  return () => {
    stopped = true;
    clearTimeout(timer);
    clearInterval(poll);
    win.removeEventListener("resize", changed);
  };
}
