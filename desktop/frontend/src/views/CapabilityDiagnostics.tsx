// The capability diagnostics of the active workspace, in the settings page: the counts of errors,
// warnings and notes, each issue with its severity, message and remedy, and what was found in
// each section (instruction files, skills, commands, hooks, plugin packages, MCP servers). The
// "runtime" switch adds the live state of the active tab's MCP servers. The report is read when
// the section is shown, when the switch changes and on refresh; every text is shown as text.
import { useEffect, useState } from "preact/hooks";
import { CapabilityDiagnostics, type CapabilityReport } from "../api/git";
import { messageOf } from "../bridge";
import { t, type MessageKey } from "../i18n";
import { SettingsSection } from "./settings/shared";

export function CapabilityDiagnosticsSection() {
  const [runtime, setRuntime] = useState(false);
  const [revision, setRevision] = useState(0);
  const [report, setReport] = useState<CapabilityReport | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    setError("");
    CapabilityDiagnostics(runtime).then(
      (r) => {
        if (live) setReport(r);
      },
      (err: unknown) => {
        if (live) setError(messageOf(err));
      },
    );
    return () => {
      live = false;
    };
  }, [runtime, revision]);

  return (
    <SettingsSection name="diagnostics" title="diagnostics.title" error={error}>
      <div class="mcp-form-buttons">
        <label class="settings-toggle">
          <input
            type="checkbox"
            data-diagnostics-runtime=""
            checked={runtime}
            onChange={(e) => {
              setRuntime(e.currentTarget.checked);
            }}
          />
          <span>{t("diagnostics.runtime")}</span>
        </label>
        <button
          type="button"
          class="session-action"
          data-action="refresh-diagnostics"
          onClick={() => {
            setRevision((n) => n + 1);
          }}
        >
          {t("diagnostics.refresh")}
        </button>
      </div>
      {report === null ? (
        error === "" && (
          <p class="sidebar-empty" role="status">
            {t("diagnostics.loading")}
          </p>
        )
      ) : (
        <>
          <p class="diagnostics-summary" data-diagnostics-summary="">
            {t("diagnostics.summary", {
              errors: report.summary.errors,
              warnings: report.summary.warnings,
              infos: report.summary.infos,
            })}
          </p>
          {report.issues.length === 0 ? (
            <p class="sidebar-empty" data-diagnostics-no-issues="">
              {t("diagnostics.noIssues")}
            </p>
          ) : (
            <ul class="diagnostics-issues" aria-label={t("diagnostics.issues")}>
              {report.issues.map((issue, i) => (
                <li key={i} class="diagnostics-issue" data-issue={issue.code} data-severity={issue.severity}>
                  <span class="diagnostics-severity">{t(`diagnostics.severity.${issue.severity}` as MessageKey)}</span>{" "}
                  <span class="diagnostics-message">{issue.message}</span>
                  {issue.name !== undefined && <span class="diagnostics-name"> ({issue.name})</span>}
                  {issue.remediation !== undefined && (
                    <span class="change-sub" data-remediation="">
                      {issue.remediation}
                    </span>
                  )}
                </li>
              ))}
            </ul>
          )}
          {report.sections.map((s) => (
            <section key={s.key} class="diagnostics-section" data-diagnostics-section={s.key}>
              <h3>{t(`diagnostics.section.${s.key}` as MessageKey, { n: s.entries.length })}</h3>
              {s.entries.length === 0 ? (
                <p class="sidebar-empty">{t("diagnostics.none")}</p>
              ) : (
                <ul>
                  {s.entries.map((e, i) => (
                    <li key={i} data-entry={e.name}>
                      <span class="diagnostics-entry-name">{e.name}</span>
                      {e.detail !== "" && <span class="change-sub"> {e.detail}</span>}
                      {e.status !== "" && <span class="change-status"> {e.status}</span>}
                    </li>
                  ))}
                </ul>
              )}
            </section>
          ))}
        </>
      )}
    </SettingsSection>
  );
}
