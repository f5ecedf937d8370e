import type { ComponentChildren } from "preact";
import { CloseMainWindow, MinimiseMainWindow, ToggleMaximiseMainWindow } from "../api/window";
import { shellDrag } from "../bridge";
import { t } from "../i18n";
import { CloseIcon, MaximiseIcon, MinimiseIcon, RestoreIcon } from "./icons";
import { WorkbenchSwitcher } from "./WorkbenchTarget";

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

interface WindowButtonProps {
  label: string;
  action: string;
  onClick: () => void;
  children: ComponentChildren;
}

function WindowButton({ label, action, onClick, children }: WindowButtonProps) {
  return (
    <button
      type="button"
      class={action === "close" ? "titlebar-button titlebar-close" : "titlebar-button"}
      aria-label={label}
      title={label}
      data-window-action={action}
      onClick={onClick}
    >
      {children}
    </button>
  );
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
      <WorkbenchSwitcher />
      <div class="titlebar-buttons">
        <WindowButton
          label={t("titlebar.minimise")}
          action="minimise"
          onClick={() => {
            MinimiseMainWindow().catch(report("minimise"));
          }}
        >
          <MinimiseIcon />
        </WindowButton>
        <WindowButton
          label={maximised ? t("titlebar.restore") : t("titlebar.maximise")}
          action={maximised ? "restore" : "maximise"}
          onClick={toggle}
        >
          {maximised ? <RestoreIcon /> : <MaximiseIcon />}
        </WindowButton>
        <WindowButton
          label={t("titlebar.close")}
          action="close"
          onClick={() => {
            CloseMainWindow().catch(report("close"));
          }}
        >
          <CloseIcon />
        </WindowButton>
      </div>
    </header>
  );
}
