import { CloseMainWindow, MinimiseMainWindow, ToggleMaximiseMainWindow } from "../api/window";
import { shellDrag } from "../bridge";
import { t } from "../i18n";
import { CloseIcon, MaximiseIcon, MinimiseIcon, RestoreIcon } from "./icons";

interface Props {
  maximised: boolean;
  // Called after the window was maximised or restored from here.
  onToggled: () => void;
}

function report(what: string) {
  return (err: unknown) => {
    console.error(`title bar: ${what} failed`, err);
  };
}

// The frameless window's own title bar: the drag area with the program's name, and the window
// buttons.
export function TitleBar({ maximised, onToggled }: Props) {
  const toggle = () => {
    ToggleMaximiseMainWindow().then(onToggled, report("maximise"));
  };
  const onMouseDown = (e: MouseEvent) => {
    // The second press of a double-click belongs to the double-click, not to a new drag.
    if (e.button !== 0 || e.detail > 1) return;
    e.preventDefault();
    shellDrag().catch(report("drag"));
  };
  const toggleLabel = maximised ? t("titlebar.restore") : t("titlebar.maximise");
  return (
    <header class="titlebar">
      <div
        class="titlebar-drag"
        data-shell-drag=""
        title={t("titlebar.drag")}
        onMouseDown={onMouseDown}
        onDblClick={toggle}
      >
        <span class="titlebar-name">{t("app.name")}</span>
      </div>
      <div class="titlebar-buttons">
        <button
          type="button"
          class="titlebar-button"
          aria-label={t("titlebar.minimise")}
          title={t("titlebar.minimise")}
          data-window-action="minimise"
          onClick={() => {
            MinimiseMainWindow().catch(report("minimise"));
          }}
        >
          <MinimiseIcon />
        </button>
        <button
          type="button"
          class="titlebar-button"
          aria-label={toggleLabel}
          title={toggleLabel}
          data-window-action={maximised ? "restore" : "maximise"}
          onClick={toggle}
        >
          {maximised ? <RestoreIcon /> : <MaximiseIcon />}
        </button>
        <button
          type="button"
          class="titlebar-button titlebar-close"
          aria-label={t("titlebar.close")}
          title={t("titlebar.close")}
          data-window-action="close"
          onClick={() => {
            CloseMainWindow().catch(report("close"));
          }}
        >
          <CloseIcon />
        </button>
      </div>
    </header>
  );
}
