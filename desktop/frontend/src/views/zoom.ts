// Ctrl+= / Ctrl+- / Ctrl+0 change the saved zoom factor, which the window takes at its next start.
import { GetDesktopZoomFactor, SetDesktopZoomFactor } from "../api/window";

export type ZoomAction = "in" | "out" | "reset";

export const zoomLimits = { min: 0.5, max: 2, step: 0.1 };

export function zoomActionOf(e: KeyboardEvent): ZoomAction | null {
  if (!e.ctrlKey || e.altKey || e.metaKey) return null;
  if (e.key === "=" || e.key === "+" || e.code === "NumpadAdd") return "in";
  if (e.key === "-" || e.key === "_" || e.code === "NumpadSubtract") return "out";
  if (e.key === "0" || e.code === "Numpad0") return "reset";
  return null;
}

// The factor after action, on the 0.1 grid, within the limits.
export function nextZoom(current: number, action: ZoomAction): number {
  if (action === "reset") return 1;
  const base = Number.isFinite(current) ? current : 1;
  const delta = action === "in" ? zoomLimits.step : -zoomLimits.step;
  const next = Math.round((base + delta) * 10) / 10;
  return Math.min(zoomLimits.max, Math.max(zoomLimits.min, next));
}

// Handles the keys on win; each change reads the saved factor and stores the next one, one change
// after another. Returns the function that removes the handler.
export function installZoomKeys(
  win: Window,
  onSaved: (factor: number) => void,
  onFailed: (error: Error) => void,
): () => void {
  let queue: Promise<void> = Promise.resolve();
  const onKey = (e: KeyboardEvent) => {
    const action = zoomActionOf(e);
    if (!action) return;
    e.preventDefault();
    queue = queue.then(async () => {
      try {
        const factor = nextZoom(await GetDesktopZoomFactor(), action);
        await SetDesktopZoomFactor(factor);
        onSaved(factor);
      } catch (err) {
        onFailed(err instanceof Error ? err : new Error(String(err)));
      }
    });
  };
  win.addEventListener("keydown", onKey);
  return () => {
    win.removeEventListener("keydown", onKey);
  };
}
