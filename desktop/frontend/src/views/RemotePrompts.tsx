// The questions a remote host's connection asks in the window, over whatever the page shows: an
// unknown host key to accept or reject, and a password or key passphrase to enter. A question is
// a connection status of state "pending_hostkey" or "pending_secret" (read once when the page
// opens, since events sent before it listened are lost, then followed through "remote:status");
// its dialog closes once answered, and when the host's status moves on.
//
// The secret typed is held only until it is sent: it leaves the page's state before the answer
// goes out, and is never logged.
import { useEffect, useState } from "preact/hooks";
import {
  ConfirmRemoteHostKey,
  ConfirmRemoteSecret,
  onRemoteStatus,
  RemoteConnectionStatuses,
  type RemoteConnectionStatus,
} from "../api/remote";
import { messageOf } from "../bridge";
import { t } from "../i18n";

const pendingStates = new Set(["pending_hostkey", "pending_secret"]);

// The question a status asks, or "" for none: one key per host-key question and per secret
// prompt.
function questionKey(s: RemoteConnectionStatus): string {
  if (s.state === "pending_hostkey" && s.fingerprint) return `${s.hostId}\nkey\n${s.fingerprint.sha256}`;
  if (s.state === "pending_secret" && s.secretPrompt) return `${s.hostId}\nsecret\n${s.secretPrompt.promptId}`;
  return "";
}

// Whether an answer was refused because its question is no longer waiting (it ended, timed out or
// was answered elsewhere): the dialog then just goes away.
function isStaleAnswer(err: unknown): boolean {
  const m = messageOf(err);
  return m.startsWith("no pending ") || m.includes(" already resolved for ");
}

// The waiting questions by host id, oldest first.
function usePendingQuestions() {
  const [pending, setPending] = useState<ReadonlyMap<string, RemoteConnectionStatus>>(new Map());
  useEffect(() => {
    let live = true;
    const seen = new Set<string>();
    const apply = (s: RemoteConnectionStatus) => {
      setPending((now) => {
        const next = new Map(now);
        next.delete(s.hostId);
        if (pendingStates.has(s.state) && questionKey(s) !== "") next.set(s.hostId, s);
        return next;
      });
    };
    const off = onRemoteStatus((s) => {
      seen.add(s.hostId);
      apply(s);
    });
    RemoteConnectionStatuses().then(
      (read) => {
        if (!live) return;
        for (const s of read) if (!seen.has(s.hostId) && pendingStates.has(s.state)) apply(s);
      },
      () => undefined,
    );
    return () => {
      live = false;
      off();
    };
  }, []);
  // Forgets the question of a host once answered (a later question comes as a new status).
  const drop = (hostId: string, key: string) => {
    setPending((now) => {
      const s = now.get(hostId);
      if (!s || questionKey(s) !== key) return now;
      const next = new Map(now);
      next.delete(hostId);
      return next;
    });
  };
  return { pending, drop };
}

// One answer in flight: busy until the back end took it, then the dialog goes (also when the
// question had already ended), else the refusal is shown.
export function useAnswer(onAnswered: () => void) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const send = (answered: Promise<unknown>) => {
    setBusy(true);
    setError("");
    answered.then(
      () => {
        setBusy(false);
        onAnswered();
      },
      (err: unknown) => {
        setBusy(false);
        if (isStaleAnswer(err)) onAnswered();
        else setError(messageOf(err));
      },
    );
  };
  return { busy, error, send };
}

function HostKeyDialog(props: { status: RemoteConnectionStatus; onAnswered: () => void }) {
  const { status, onAnswered } = props;
  const fp = status.fingerprint;
  const { busy, error, send } = useAnswer(onAnswered);
  const answer = (accept: boolean) => {
    send(ConfirmRemoteHostKey(status.hostId, accept));
  };
  return (
    <div class="remote-prompt" role="dialog" aria-modal="true" aria-labelledby="remote-hostkey-title" data-testid="remote-hostkey-dialog" data-host-id={status.hostId}>
      <h2 id="remote-hostkey-title">{t("remote.hostkey.title")}</h2>
      <p>{t("remote.hostkey.message", { host: status.hostId })}</p>
      <dl class="remote-prompt-facts">
        <dt>{t("remote.hostkey.address")}</dt>
        <dd data-address="">{fp?.address ?? ""}</dd>
        <dt>{t("remote.hostkey.keyType")}</dt>
        <dd data-key-type="">{fp?.keyType ?? ""}</dd>
        <dt>{t("remote.hostkey.fingerprint")}</dt>
        <dd>
          <code data-testid="remote-hostkey-fingerprint">{fp?.sha256 ?? ""}</code>
        </dd>
      </dl>
      <p class="remote-prompt-note">{t("remote.hostkey.note")}</p>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-prompt-error="">
          {error}
        </p>
      )}
      <div class="mcp-form-buttons">
        <button type="button" data-testid="remote-hostkey-accept" disabled={busy} onClick={() => { answer(true); }}>
          {t("remote.hostkey.accept")}
        </button>
        <button type="button" data-testid="remote-hostkey-reject" disabled={busy} onClick={() => { answer(false); }}>
          {t("remote.hostkey.reject")}
        </button>
        {error !== "" && (
          <button type="button" data-action="remote-prompt-dismiss" onClick={onAnswered}>
            {t("remote.prompt.dismiss")}
          </button>
        )}
      </div>
    </div>
  );
}

function SecretDialog(props: { status: RemoteConnectionStatus; onAnswered: () => void }) {
  const { status, onAnswered } = props;
  const prompt = status.secretPrompt;
  const [secret, setSecret] = useState("");
  const { busy, error, send } = useAnswer(onAnswered);
  const passphrase = prompt?.kind === "passphrase";
  const answer = (accept: boolean) => {
    if (!prompt) return;
    const typed = accept ? secret : "";
    setSecret("");
    send(ConfirmRemoteSecret(status.hostId, prompt.promptId, typed, accept));
  };
  return (
    <div class="remote-prompt" role="dialog" aria-modal="true" aria-labelledby="remote-secret-title" data-testid="remote-secret-dialog" data-host-id={status.hostId}>
      <h2 id="remote-secret-title">{t(passphrase ? "remote.secret.passphraseTitle" : "remote.secret.passwordTitle")}</h2>
      <p>
        <span data-testid="remote-secret-kind" data-kind={prompt?.kind ?? ""}>
          {t(passphrase ? "remote.secret.passphrase" : "remote.secret.password")}
        </span>{" "}
        {t("remote.secret.for", { host: prompt?.host || status.hostId })}
      </p>
      {prompt?.identity !== undefined && <p data-identity="">{t("remote.secret.identity", { identity: prompt.identity })}</p>}
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy) answer(true);
        }}
      >
        <input
          type="password"
          data-testid="remote-secret-input"
          aria-label={t(passphrase ? "remote.secret.passphrase" : "remote.secret.password")}
          autocomplete="off"
          autoFocus
          value={secret}
          disabled={busy}
          onInput={(e) => {
            setSecret(e.currentTarget.value);
          }}
        />
        {error !== "" && (
          <p class="sidebar-error" role="alert" data-prompt-error="">
            {error}
          </p>
        )}
        <div class="mcp-form-buttons">
          <button type="submit" data-testid="remote-secret-submit" disabled={busy}>
            {t("remote.secret.submit")}
          </button>
          <button type="button" data-testid="remote-secret-cancel" disabled={busy} onClick={() => { answer(false); }}>
            {t("remote.secret.cancel")}
          </button>
          {error !== "" && (
            <button type="button" data-action="remote-prompt-dismiss" onClick={onAnswered}>
              {t("remote.prompt.dismiss")}
            </button>
          )}
        </div>
      </form>
    </div>
  );
}

export function RemotePrompts() {
  const { pending, drop } = usePendingQuestions();
  // The newest question: the back end lets one through at a time, so an older one still listed
  // is one whose end was not reported.
  const open = [...pending.values()].at(-1);
  if (!open) return null;
  const key = questionKey(open);
  const done = () => {
    drop(open.hostId, key);
  };
  return (
    <div class="remote-prompt-backdrop">
      {open.state === "pending_hostkey" ? (
        <HostKeyDialog key={key} status={open} onAnswered={done} />
      ) : (
        <SecretDialog key={key} status={open} onAnswered={done} />
      )}
    </div>
  );
}
