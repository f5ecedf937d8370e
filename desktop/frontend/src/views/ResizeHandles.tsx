import { resizeEdges, shellResize, type ResizeEdge } from "../bridge";
import { t } from "../i18n";

// Thin strips along the frameless window's edges and squares at its corners; pressing one starts
// the window manager's resize from there.
export function ResizeHandles() {
  const start = (edge: ResizeEdge) => (e: MouseEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    shellResize(edge).catch((err: unknown) => {
      console.error("resize failed", err);
    });
  };
  return (
    <div class="resize-handles" aria-hidden="true">
      {resizeEdges.map((edge) => (
        <div
          key={edge}
          class={`resize-handle resize-${edge}`}
          data-shell-resize={edge}
          title={t("resize.edge")}
          onMouseDown={start(edge)}
        />
      ))}
    </div>
  );
}
