// The checks of one bot connection in its row of the bot settings: "Diagnose" looks at the
// stored connection, "Send test" sends a test message (to the chat typed in, else to the
// connection's first known chat). Either answers with a diagnostic, shown until the next one:
// its status, code and message, and the platform's id of a sent message. A diagnostic that
// carries a report offers it for review: a dialog shows the report body (names, flags and
// counts of the connection and a scrubbed summary, never a secret) as the check produced it.
import { useEffect, useRef, useState } from "preact/hooks";
import { DiagnoseBotConnection, TestBotConnection, type BotConnectionDiagnostic } from "../api/bots";
import { t, type MessageKey } from "../i18n";
import { useAction } from "./useAction";

const statusKeys: Record<string, MessageKey> = {
  ok: "bots.check.status.ok",
  warning: "bots.check.status.warning",
  error: "bots.check.status.error",
  missing: "bots.check.status.missing",
  disabled: "bots.check.status.disabled",
};

// The report body indented for reading; the text as it came when it is not JSON.
export function reportPreview(detail: string): string {
  try {
    return JSON.stringify(JSON.parse(detail), null, 2);
  } catch {
    return detail;
  }
}

interface DialogProps {
  detail: string;
  onClose: () => void;
}

function ReportDialog({ detail, onClose }: DialogProps) {
  const close = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    close.current?.focus();
  }, []);
  return (
    <div class="remote-prompt-backdrop">
      <div
        class="remote-prompt bots-report"
        role="dialog"
        aria-modal="true"
        aria-labelledby="bot-report-title"
        data-testid="bot-report-dialog"
        onKeyDown={(e) => {
          if (e.key !== "Escape") return;
          e.preventDefault();
          onClose();
        }}
      >
        <h2 id="bot-report-title">{t("bots.report.title")}</h2>
        <p>{t("bots.report.intro")}</p>
        <pre class="bots-report-preview" data-testid="bot-report-preview">
          {reportPreview(detail)}
        </pre>
        <div class="mcp-form-buttons">
          <button ref={close} type="button" data-testid="bot-report-cancel" onClick={onClose}>
            {t("bots.report.close")}
          </button>
        </div>
      </div>
    </div>
  );
}

function Diagnostic({ d }: { d: BotConnectionDiagnostic }) {
  const key = statusKeys[d.status];
  return (
    <p class="bots-diagnostic" data-testid="bot-diagnostic" data-code={d.code} data-status={d.status}>
      <span class="node-badge" data-badge={`diagnostic-${d.status}`}>
        {key ? t(key) : d.status}
      </span>
      <code class="bots-diagnostic-code">{d.code}</code>
      <span class="bots-diagnostic-message">{d.message}</span>
      {d.messageId !== "" && (
        <span class="bots-diagnostic-message-id" data-message-id={d.messageId}>
          {t("bots.check.messageId", { id: d.messageId })}
        </span>
      )}
    </p>
  );
}

export function BotConnectionChecks({ connectionId }: { connectionId: string }) {
  const { busy, error, run } = useAction();
  const [chat, setChat] = useState("");
  const [result, setResult] = useState<BotConnectionDiagnostic | null>(null);
  const [reviewing, setReviewing] = useState(false);

  const check = (op: () => Promise<BotConnectionDiagnostic>) => {
    run(op, (d) => {
      setResult(d);
      setReviewing(false);
    });
  };

  return (
    <div class="bots-checks">
      <button
        type="button"
        class="session-action"
        data-testid="bot-connection-diagnose"
        disabled={busy}
        onClick={() => {
          check(() => DiagnoseBotConnection(connectionId));
        }}
      >
        {t("bots.check.diagnose")}
      </button>
      <input
        type="text"
        data-testid="bot-connection-test-chat"
        aria-label={t("bots.check.testChat")}
        placeholder={t("bots.check.testChat")}
        value={chat}
        onInput={(e) => {
          setChat(e.currentTarget.value);
        }}
      />
      <button
        type="button"
        class="session-action"
        data-testid="bot-connection-test"
        disabled={busy}
        onClick={() => {
          check(() => TestBotConnection(connectionId, chat));
        }}
      >
        {t("bots.check.test")}
      </button>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-bot-check-error="">
          {error}
        </p>
      )}
      {result !== null && <Diagnostic d={result} />}
      {result !== null && result.reportKind !== "" && (
        <button
          type="button"
          class="session-action"
          data-testid="bot-report-review"
          onClick={() => {
            setReviewing(true);
          }}
        >
          {t("bots.report.review")}
        </button>
      )}
      {reviewing && result !== null && (
        <ReportDialog
          detail={result.reportDetail}
          onClose={() => {
            setReviewing(false);
          }}
        />
      )}
    </div>
  );
}
