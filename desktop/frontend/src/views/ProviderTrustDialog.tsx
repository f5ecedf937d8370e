// The provider-trust question over whatever the page shows: a workbench connect asks whether a
// host (by its verified key) may spend the local model providers listed. The question waits in
// the shell without a time limit, so it is read when the page opens (a reload brings it back),
// then followed through "remote:provider-trust". It closes once answered, and when a connect
// finishes ("remote:workbench-target" connected or disconnected) and the shell no longer holds it.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  onProviderTrust,
  onWorkbenchTarget,
  WorkbenchPendingProviderTrust,
  WorkbenchResolveProviderTrust,
  type ProviderTrustPrompt,
} from "../api/workbench";
import { t } from "../i18n";
import { useAnswer } from "./RemotePrompts";

// One key per question: a new one starts with a fresh answer state.
export function trustKey(p: ProviderTrustPrompt): string {
  return [p.hostId, p.fingerprint, p.workspace, ...p.providerRefs].join("\n");
}

function TrustDialog(props: { prompt: ProviderTrustPrompt; onAnswered: () => void }) {
  const { prompt, onAnswered } = props;
  const { busy, error, send } = useAnswer(onAnswered);
  const answer = (approved: boolean) => {
    send(WorkbenchResolveProviderTrust(approved));
  };
  return (
    <div class="remote-prompt" role="dialog" aria-modal="true" aria-labelledby="provider-trust-title" data-testid="provider-trust-dialog" data-host-id={prompt.hostId}>
      <h2 id="provider-trust-title">{t("workbench.trust.title")}</h2>
      <p>{t("workbench.trust.message", { host: prompt.host || prompt.hostId })}</p>
      <dl class="remote-prompt-facts">
        <dt>{t("workbench.trust.host")}</dt>
        <dd data-testid="provider-trust-host">{prompt.host || prompt.hostId}</dd>
        <dt>{t("remote.hostkey.keyType")}</dt>
        <dd data-testid="provider-trust-key-type">{prompt.keyType}</dd>
        <dt>{t("remote.hostkey.fingerprint")}</dt>
        <dd>
          <code data-testid="provider-trust-fingerprint">{prompt.fingerprint}</code>
        </dd>
        <dt>{t("workbench.trust.workspace")}</dt>
        <dd data-testid="provider-trust-workspace">{prompt.workspace}</dd>
      </dl>
      <p>{t("workbench.trust.refs")}</p>
      <ul class="workbench-trust-refs" data-testid="provider-trust-refs">
        {prompt.providerRefs.map((ref) => (
          <li key={ref} data-ref={ref}>
            <code>{ref}</code>
          </li>
        ))}
      </ul>
      <p class="remote-prompt-note" data-testid="provider-trust-warning">
        {prompt.warning}
      </p>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-prompt-error="">
          {error}
        </p>
      )}
      <div class="mcp-form-buttons">
        <button type="button" data-testid="provider-trust-allow" disabled={busy} onClick={() => { answer(true); }}>
          {t("workbench.trust.allow")}
        </button>
        <button type="button" data-testid="provider-trust-decline" disabled={busy} onClick={() => { answer(false); }}>
          {t("workbench.trust.decline")}
        </button>
      </div>
    </div>
  );
}

export function ProviderTrustDialog() {
  const [prompt, setPrompt] = useState<ProviderTrustPrompt | null>(null);
  // Bumped by every event and answer: a read started before one answers with older news and is
  // dropped.
  const version = useRef(0);
  useEffect(() => {
    let live = true;
    const read = () => {
      const asked = version.current;
      WorkbenchPendingProviderTrust().then(
        (p) => {
          if (live && asked === version.current) setPrompt(p);
        },
        (err: unknown) => {
          console.error("provider trust: read failed", err);
        },
      );
    };
    const offTrust = onProviderTrust((p) => {
      version.current++;
      setPrompt(p);
    });
    const offTarget = onWorkbenchTarget((s) => {
      if (s.state !== "connected" && s.state !== "disconnected") return;
      version.current++;
      // The attempt that asked has ended, unless the shell still holds its question.
      read();
    });
    read();
    return () => {
      live = false;
      offTrust();
      offTarget();
    };
  }, []);
  if (!prompt) return null;
  const key = trustKey(prompt);
  const done = () => {
    version.current++;
    setPrompt((now) => (now && trustKey(now) === key ? null : now));
  };
  return (
    <div class="remote-prompt-backdrop">
      <TrustDialog key={key} prompt={prompt} onAnswered={done} />
    </div>
  );
}
