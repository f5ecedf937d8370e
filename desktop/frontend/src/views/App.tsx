import { useCallback, useEffect, useLayoutEffect, useState } from "preact/hooks";
import { IsMainWindowMaximised } from "../api/window";
import { onEvent } from "../bridge";
import { t } from "../i18n";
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

// The application shell: title bar, resize handles and the main area.
export function App() {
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
      <main class="workspace">
        <section class="starting" role="status" aria-live="polite">
          <div class="spinner" aria-hidden="true" />
          <h1>{t("workspace.starting")}</h1>
          <p>{t("workspace.startingDetail")}</p>
        </section>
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
