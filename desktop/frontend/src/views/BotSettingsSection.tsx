// The bots section of the settings page: the messaging-bot settings edited as one draft and
// saved whole (the shell trims and normalises what it stores), each platform's secret stored or
// cleared on its own (the value goes to the credentials file and is never shown again: the
// section only says whether one is set), and each connection's tool approval mode changed at
// once, without a save, while its bot keeps running. A refusal shows its text; the section is
// read again after each change. Edits not saved yet survive every read (a stored secret, a
// changed connection, the shell's events); the form follows the stored values until the first
// edit and again after a save. Above the form: the bots running inside the desktop and the
// chats that watch it, read every few seconds while the section shows and at once after a change;
// each connection's row can check the connection and send a test message through it.
import { useState } from "preact/hooks";
import {
  BotSettings,
  ClearBotSecret,
  SetBotConnectionToolApprovalMode,
  SetBotSecret,
  SetBotSettings,
  type BotConnectionView,
  type BotSettingsView,
} from "../api/bots";
import { t, type MessageKey } from "../i18n";
import { BotConnectionChecks } from "./BotConnectionChecks";
import { BotRuntimePanel, botRuntimePollMs, useBotRuntime } from "./BotRuntime";
import { Badge } from "./Menu";
import { useDraft } from "./settings/shared";
import { useAction } from "./useAction";
import { useListed } from "./useListed";

const readPage = async () => [await BotSettings()];
const botEvents = ["agent:ready"] as const;

const approvalModes = ["ask", "auto", "yolo"] as const;
const modeKeys: Record<string, MessageKey> = {
  ask: "bots.mode.ask",
  auto: "bots.mode.auto",
  yolo: "bots.mode.yolo",
};

// The connection's key in the running bot: its id, else the provider with the domain.
export function connectionRuntimeId(c: BotConnectionView): string {
  const id = c.id.trim();
  if (id !== "") return id;
  const provider = c.provider.trim();
  if (provider === "") return "";
  const domain = c.domain.trim();
  return domain === "" ? provider : `${provider}-${domain}`;
}

// A list edited as one line of comma-separated entries (the shell drops blank ones).
const listText = (list: string[]) => list.join(", ");
const textList = (text: string) => text.split(",").map((s) => s.trim());

interface FieldProps<T> {
  label: MessageKey;
  field: string;
  value: T;
  onChange: (v: T) => void;
}

function Check({ label, field, value, onChange }: FieldProps<boolean>) {
  return (
    <label class="bots-field bots-check">
      <input
        type="checkbox"
        data-field={field}
        checked={value}
        onChange={(e) => {
          onChange(e.currentTarget.checked);
        }}
      />
      {t(label)}
    </label>
  );
}

function Text({ label, field, value, onChange, secret = false }: FieldProps<string> & { secret?: boolean }) {
  return (
    <label class="bots-field">
      <span>{t(label)}</span>
      <input
        type={secret ? "password" : "text"}
        autocomplete={secret ? "off" : undefined}
        data-field={field}
        value={value}
        onInput={(e) => {
          onChange(e.currentTarget.value);
        }}
      />
    </label>
  );
}

function Num({ label, field, value, onChange }: FieldProps<number>) {
  return (
    <label class="bots-field">
      <span>{t(label)}</span>
      <input
        type="number"
        data-field={field}
        value={String(value)}
        onInput={(e) => {
          const n = Number.parseInt(e.currentTarget.value, 10);
          onChange(Number.isFinite(n) ? n : 0);
        }}
      />
    </label>
  );
}

function ModeSelect({ label, field, value, onChange, blank }: FieldProps<string> & { blank: boolean }) {
  return (
    <label class="bots-field">
      <span>{t(label)}</span>
      <select
        data-field={field}
        value={value}
        onChange={(e) => {
          onChange(e.currentTarget.value);
        }}
      >
        {blank && <option value="">{t("bots.mode.inherit")}</option>}
        {approvalModes.map((m) => (
          <option key={m} value={m}>
            {t(modeKeys[m] ?? "bots.mode.ask")}
          </option>
        ))}
      </select>
    </label>
  );
}

interface SecretProps {
  platform: string;
  envName: string;
  set: boolean;
  busy: boolean;
  onStore: (envName: string, value: string) => void;
  onClear: (envName: string) => void;
}

// The secret of one platform: whether one is set, and a masked field to store a new one.
function SecretRow({ platform, envName, set, busy, onStore, onClear }: SecretProps) {
  const [value, setValue] = useState("");
  const name = envName.trim();
  return (
    <div class="bots-secret" data-bot-secret={platform}>
      <Badge kind={set ? "secret-set" : "secret-missing"} text={t(set ? "bots.secretSet" : "bots.secretMissing")} />
      <input
        type="password"
        autocomplete="off"
        data-field="secret"
        aria-label={t("bots.secretValue", { name })}
        value={value}
        disabled={name === ""}
        onInput={(e) => {
          setValue(e.currentTarget.value);
        }}
      />
      <button
        type="button"
        class="session-action"
        data-action="store-secret"
        disabled={busy || name === "" || value === ""}
        onClick={() => {
          onStore(name, value);
          setValue("");
        }}
      >
        {t("bots.storeSecret")}
      </button>
      <button
        type="button"
        class="session-action"
        data-action="clear-secret"
        disabled={busy || name === "" || !set}
        onClick={() => {
          onClear(name);
        }}
      >
        {t("bots.clearSecret")}
      </button>
    </div>
  );
}

interface Props {
  reloadMs?: number;
  pollMs?: number;
}

export function BotSettingsSection({ reloadMs = 500, pollMs = botRuntimePollMs }: Props) {
  const { busy, error, run } = useAction();
  const runtime = useBotRuntime(pollMs);
  const { items, reload } = useListed(readPage, "bots: not read", reloadMs, botEvents);
  const view = items === null ? null : (items[0] ?? null);
  // The stored values until the first edit; the edits from then until a save is done.
  const [draft, setDraft, clean] = useDraft<BotSettingsView | null>(view);
  const [saved, setSaved] = useState(false);

  // A saved change restarts the running bots (the settings, a secret) or changes them (a
  // connection's mode): their status is read again at once.
  const change = (op: () => Promise<unknown>, onDone: () => void = () => {}) => {
    setSaved(false);
    run(
      () => op().finally(reload),
      () => {
        runtime.refresh();
        onDone();
      },
    );
  };
  const edit = (f: (d: BotSettingsView) => BotSettingsView) => {
    setSaved(false);
    setDraft((d) => (d === null ? d : f(d)));
  };
  const top =
    <K extends keyof BotSettingsView>(k: K) =>
    (v: BotSettingsView[K]) => {
      edit((d) => ({ ...d, [k]: v }));
    };
  const inner =
    <S extends "allowlist" | "qq" | "feishu" | "weixin", K extends keyof BotSettingsView[S]>(s: S, k: K) =>
    (v: BotSettingsView[S][K]) => {
      edit((d) => ({ ...d, [s]: { ...d[s], [k]: v } }));
    };
  const storeSecret = (name: string, value: string) => {
    change(() => SetBotSecret(name, value));
  };
  const clearSecret = (name: string) => {
    change(() => ClearBotSecret(name));
  };

  return (
    <section class="settings-section bots" data-bots-section="" aria-labelledby="bots-title">
      <h2 id="bots-title">{t("bots.title")}</h2>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-bots-error="">
          {error}
        </p>
      )}
      {saved && (
        <p class="note note-info" role="status" data-bots-saved="">
          {t("bots.saved")}
        </p>
      )}
      <BotRuntimePanel status={runtime.status} watchers={runtime.watchers} />
      {draft !== null && (
        <form
          class="bots-form"
          data-bots-form=""
          onSubmit={(e) => {
            e.preventDefault();
            change(
              () => SetBotSettings(draft),
              () => {
                clean();
                setSaved(true);
              },
            );
          }}
        >
          <fieldset class="bots-group" data-bots-group="general">
            <legend>{t("bots.general")}</legend>
            <Check label="bots.enabled" field="enabled" value={draft.enabled} onChange={top("enabled")} />
            <Text label="bots.model" field="model" value={draft.model} onChange={top("model")} />
            <ModeSelect
              label="bots.toolApprovalMode"
              field="tool-approval-mode"
              blank
              value={draft.toolApprovalMode}
              onChange={top("toolApprovalMode")}
            />
            <Num label="bots.maxSteps" field="max-steps" value={draft.maxSteps} onChange={top("maxSteps")} />
            <Num label="bots.debounceMs" field="debounce-ms" value={draft.debounceMs} onChange={top("debounceMs")} />
            <Text label="bots.queueMode" field="queue-mode" value={draft.queueMode} onChange={top("queueMode")} />
            <Num label="bots.queueCap" field="queue-cap" value={draft.queueCap} onChange={top("queueCap")} />
            <Text label="bots.queueDrop" field="queue-drop" value={draft.queueDrop} onChange={top("queueDrop")} />
            <Check
              label="bots.ignoreSelfMessages"
              field="ignore-self-messages"
              value={draft.ignoreSelfMessages}
              onChange={top("ignoreSelfMessages")}
            />
          </fieldset>

          <fieldset class="bots-group" data-bots-group="allowlist">
            <legend>{t("bots.allowlist")}</legend>
            <Check
              label="bots.allowlistEnabled"
              field="allowlist-enabled"
              value={draft.allowlist.enabled}
              onChange={inner("allowlist", "enabled")}
            />
            <Check
              label="bots.allowAll"
              field="allow-all"
              value={draft.allowlist.allowAll}
              onChange={inner("allowlist", "allowAll")}
            />
            {(["qqUsers", "feishuUsers", "weixinUsers"] as const).map((k) => (
              <Text
                key={k}
                label={`bots.allowlist.${k}`}
                field={`allowlist-${k}`}
                value={listText(draft.allowlist[k])}
                onChange={(v) => {
                  inner("allowlist", k)(textList(v));
                }}
              />
            ))}
          </fieldset>

          <fieldset class="bots-group" data-bots-group="qq">
            <legend>{t("bots.qq")}</legend>
            <Check label="bots.enabled" field="qq-enabled" value={draft.qq.enabled} onChange={inner("qq", "enabled")} />
            <Text label="bots.appId" field="qq-app-id" value={draft.qq.appId} onChange={inner("qq", "appId")} />
            <Text
              label="bots.secretEnv"
              field="qq-secret-env"
              value={draft.qq.appSecretEnv}
              onChange={inner("qq", "appSecretEnv")}
            />
            <SecretRow platform="qq" envName={view?.qq.appSecretEnv ?? ""} set={view?.qq.secretSet ?? false} busy={busy} onStore={storeSecret} onClear={clearSecret} />
            <Check label="bots.sandbox" field="qq-sandbox" value={draft.qq.sandbox} onChange={inner("qq", "sandbox")} />
            <Text label="bots.model" field="qq-model" value={draft.qq.model} onChange={inner("qq", "model")} />
            <ModeSelect
              label="bots.toolApprovalMode"
              field="qq-tool-approval-mode"
              blank
              value={draft.qq.toolApprovalMode}
              onChange={inner("qq", "toolApprovalMode")}
            />
          </fieldset>

          <fieldset class="bots-group" data-bots-group="feishu">
            <legend>{t("bots.feishu")}</legend>
            <Check
              label="bots.enabled"
              field="feishu-enabled"
              value={draft.feishu.enabled}
              onChange={inner("feishu", "enabled")}
            />
            <label class="bots-field">
              <span>{t("bots.domain")}</span>
              <select
                data-field="feishu-domain"
                value={draft.feishu.domain === "lark" ? "lark" : "feishu"}
                onChange={(e) => {
                  const domain = e.currentTarget.value;
                  edit((d) => ({ ...d, feishu: { ...d.feishu, domain } }));
                }}
              >
                <option value="feishu">{t("bots.domain.feishu")}</option>
                <option value="lark">{t("bots.domain.lark")}</option>
              </select>
            </label>
            <Text label="bots.appId" field="feishu-app-id" value={draft.feishu.appId} onChange={inner("feishu", "appId")} />
            <Text
              label="bots.secretEnv"
              field="feishu-secret-env"
              value={draft.feishu.appSecretEnv}
              onChange={inner("feishu", "appSecretEnv")}
            />
            <SecretRow
              platform="feishu"
              envName={view?.feishu.appSecretEnv ?? ""}
              set={view?.feishu.secretSet ?? false}
              busy={busy}
              onStore={storeSecret}
              onClear={clearSecret}
            />
            <Text
              label="bots.verificationToken"
              field="feishu-verification-token"
              secret
              value={draft.feishu.verificationToken}
              onChange={inner("feishu", "verificationToken")}
            />
            <Text label="bots.feishuMode" field="feishu-mode" value={draft.feishu.mode} onChange={inner("feishu", "mode")} />
            <Num
              label="bots.webhookPort"
              field="feishu-webhook-port"
              value={draft.feishu.webhookPort}
              onChange={inner("feishu", "webhookPort")}
            />
            <Check
              label="bots.requireMention"
              field="feishu-require-mention"
              value={draft.feishu.requireMention}
              onChange={inner("feishu", "requireMention")}
            />
          </fieldset>

          <fieldset class="bots-group" data-bots-group="weixin">
            <legend>{t("bots.weixin")}</legend>
            <Check
              label="bots.enabled"
              field="weixin-enabled"
              value={draft.weixin.enabled}
              onChange={inner("weixin", "enabled")}
            />
            <Text
              label="bots.accountId"
              field="weixin-account-id"
              value={draft.weixin.accountId}
              onChange={inner("weixin", "accountId")}
            />
            <Text
              label="bots.tokenEnv"
              field="weixin-token-env"
              value={draft.weixin.tokenEnv}
              onChange={inner("weixin", "tokenEnv")}
            />
            <SecretRow platform="weixin" envName={view?.weixin.tokenEnv ?? ""} set={view?.weixin.tokenSet ?? false} busy={busy} onStore={storeSecret} onClear={clearSecret} />
            <Text label="bots.apiBase" field="weixin-api-base" value={draft.weixin.apiBase} onChange={inner("weixin", "apiBase")} />
          </fieldset>

          <span class="mcp-form-buttons">
            <button type="submit" class="session-action" data-action="save-bots" disabled={busy}>
              {t("bots.save")}
            </button>
          </span>
        </form>
      )}
      {view !== null && (
        <div class="bots-connections" data-bots-connections="">
          <h3>{t("bots.connections")}</h3>
          {view.connections.length === 0 && <p class="sidebar-empty">{t("bots.noConnections")}</p>}
          <ul>
            {view.connections.map((c) => {
              const id = connectionRuntimeId(c);
              return (
                <li
                  key={id}
                  class="bots-connection"
                  data-bot-connection={id}
                  data-testid="bot-connection-row"
                  data-connection-id={c.id}
                >
                  <span class="bots-connection-name">{c.label !== "" ? c.label : id}</span>
                  <Badge kind="provider" text={c.provider} />
                  {c.status !== "" && <Badge kind={`status-${c.status}`} text={c.status} />}
                  <Badge
                    kind={c.credential.secretSet ? "secret-set" : "secret-missing"}
                    text={t(c.credential.secretSet ? "bots.secretSet" : "bots.secretMissing")}
                  />
                  <ModeSelect
                    label="bots.toolApprovalMode"
                    field="connection-tool-approval-mode"
                    blank={false}
                    value={c.toolApprovalMode === "" ? "ask" : c.toolApprovalMode}
                    onChange={(mode) => {
                      change(() => SetBotConnectionToolApprovalMode(id, mode));
                    }}
                  />
                  {c.lastError !== "" && (
                    <span class="bots-connection-error" data-bot-connection-error="">
                      {c.lastError}
                    </span>
                  )}
                  <BotConnectionChecks connectionId={c.id} />
                </li>
              );
            })}
          </ul>
        </div>
      )}
    </section>
  );
}
