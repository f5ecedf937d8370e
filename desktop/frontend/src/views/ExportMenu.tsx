// The conversation's export menu: Markdown, JSON, PDF or PNG images of the transcript, each
// through the save dialog. What happened (the path, or why it failed) goes to the page's
// notices; a cancelled dialog says nothing.
import { useState } from "preact/hooks";
import type { HistoryMessage } from "../api/history";
import { messageOf } from "../bridge";
import type { Item } from "../conversation/model";
import { t } from "../i18n";
import { exportedPath, exportEntries, runExport, type ExportKind, type ExportRenderers } from "./exportConversation";

const kinds: [ExportKind, Parameters<typeof t>[0]][] = [
  ["markdown", "export.markdown"],
  ["json", "export.json"],
  ["pdf", "export.pdf"],
  ["png", "export.png"],
];

export function ExportMenu(props: {
  title: string;
  history: readonly HistoryMessage[];
  items: readonly Item[];
  transcript: () => HTMLElement | null;
  onNotice?: ((text: string, tone: "info" | "error") => void) | undefined;
  renderers?: ExportRenderers;
}) {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const start = (kind: ExportKind) => {
    setOpen(false);
    setBusy(true);
    const source = { title: props.title, entries: exportEntries(props.history, props.items), element: props.transcript };
    runExport(kind, source, props.renderers).then(
      (result) => {
        setBusy(false);
        if (result.path === "") return;
        const path = exportedPath(result);
        const text = result.parts < 2 ? t("export.saved", { path }) : t("export.savedParts", { path, count: result.parts });
        props.onNotice?.(text, "info");
      },
      (err: unknown) => {
        setBusy(false);
        props.onNotice?.(t("export.failed", { error: messageOf(err) }), "error");
      },
    );
  };
  return (
    <div class="export-menu" data-export-menu="">
      <button
        type="button"
        class="session-action"
        data-action="export"
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={busy}
        onClick={() => {
          setOpen(!open);
        }}
      >
        {t("export.menu")}
      </button>
      {open && (
        <ul class="export-menu-list" role="menu">
          {kinds.map(([kind, label]) => (
            <li key={kind} role="none">
              <button
                type="button"
                role="menuitem"
                data-export={kind}
                onClick={() => {
                  start(kind);
                }}
              >
                {t(label)}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
