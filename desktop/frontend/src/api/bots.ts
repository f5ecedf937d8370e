// The bot section of the settings page: the messaging-bot settings as one record (the value of
// "bot" in the settings view), saved back whole; one connection's tool approval mode, changed
// while its bot keeps running; and the bot secrets, which travel only towards the shell into the
// credentials file: the record says only whether each one is set. Then the bots running inside
// the desktop: the runtime's status, the chats that watch the desktop, and the check and the test
// message of one connection (neither fails: every outcome is a diagnostic). None of these
// operations sends events; the page reads them again while it shows them.
import { call } from "../bridge";
import { bool, num, obj, readAll, str, strings, type Obj } from "./read";
import { settingsRecord } from "./providers";

export interface BotSelfUserIdsView {
  qq: string[];
  feishu: string[];
  weixin: string[];
}

export interface BotControlView {
  enabled: boolean;
  addr: string;
  tokenEnv: string;
}

export interface BotPairingView {
  enabled: boolean;
  requestTtlMinutes: number;
  maxPendingPerPlatform: number;
}

export interface BotRouteView {
  connectionId: string;
  platform: string;
  chatType: string;
  chatId: string;
  userId: string;
  threadId: string;
  model: string;
  toolApprovalMode: string;
  workspaceRoot: string;
}

export const allowlistLists = [
  "qqUsers",
  "feishuUsers",
  "weixinUsers",
  "qqApprovers",
  "feishuApprovers",
  "weixinApprovers",
  "qqAdmins",
  "feishuAdmins",
  "weixinAdmins",
  "qqGroups",
  "feishuGroups",
  "weixinGroups",
] as const;
export type AllowlistList = (typeof allowlistLists)[number];

export type BotAllowlistView = { enabled: boolean; allowAll: boolean } & Record<AllowlistList, string[]>;

export interface BotAccessView {
  enabled: boolean;
  allowAll: boolean;
  pairingEnabled: boolean;
  users: string[];
  groups: string[];
  approvers: string[];
  admins: string[];
}

export interface QQBotView {
  enabled: boolean;
  appId: string;
  appSecretEnv: string;
  secretSet: boolean;
  sandbox: boolean;
  model: string;
  toolApprovalMode: string;
  workspaceRoot: string;
  access: BotAccessView;
}

export interface FeishuBotView {
  enabled: boolean;
  domain: string;
  appId: string;
  appSecretEnv: string;
  secretSet: boolean;
  verificationToken: string;
  mode: string;
  webhookPort: number;
  requireMention: boolean;
}

export interface WeixinBotView {
  enabled: boolean;
  accountId: string;
  tokenEnv: string;
  tokenSet: boolean;
  apiBase: string;
}

export interface BotSessionMappingView {
  remoteId: string;
  sessionId: string;
  sessionSource: string;
  chatType: string;
  userId: string;
  threadId: string;
  scope: string;
  workspaceRoot: string;
  updatedAt: string;
}

export interface BotConnectionView {
  id: string;
  provider: string;
  domain: string;
  label: string;
  enabled: boolean;
  status: string;
  model: string;
  toolApprovalMode: string;
  workspaceRoot: string;
  access: BotAccessView;
  credential: { appId: string; appSecretEnv: string; accountId: string; tokenEnv: string; secretSet: boolean };
  sessionMappings: BotSessionMappingView[];
  lastError: string;
  createdAt: string;
  updatedAt: string;
}

export interface BotSettingsView {
  enabled: boolean;
  model: string;
  toolApprovalMode: string;
  maxSteps: number;
  debounceMs: number;
  queueMode: string;
  queueCap: number;
  queueDrop: string;
  ignoreSelfMessages: boolean;
  selfUserIds: BotSelfUserIdsView;
  control: BotControlView;
  pairing: BotPairingView;
  routes: BotRouteView[];
  allowlist: BotAllowlistView;
  qq: QQBotView;
  feishu: FeishuBotView;
  weixin: WeixinBotView;
  connections: BotConnectionView[];
}

// The texts of o under keys (each "" when missing).
function texts<K extends string>(o: Obj, keys: readonly K[]): Record<K, string> {
  const out = {} as Record<K, string>;
  for (const k of keys) out[k] = str(o, k);
  return out;
}

export function readBotAccess(raw: unknown): BotAccessView {
  const o = obj(raw);
  return {
    enabled: bool(o, "enabled"),
    allowAll: bool(o, "allowAll"),
    pairingEnabled: bool(o, "pairingEnabled"),
    users: strings(o.users),
    groups: strings(o.groups),
    approvers: strings(o.approvers),
    admins: strings(o.admins),
  };
}

const routeKeys = [
  "connectionId",
  "platform",
  "chatType",
  "chatId",
  "userId",
  "threadId",
  "model",
  "toolApprovalMode",
  "workspaceRoot",
] as const;

const mappingKeys = [
  "remoteId",
  "sessionId",
  "sessionSource",
  "chatType",
  "userId",
  "threadId",
  "scope",
  "workspaceRoot",
  "updatedAt",
] as const;

export function readBotConnection(raw: unknown): BotConnectionView {
  const o = obj(raw);
  const cred = obj(o.credential);
  return {
    ...texts(o, ["id", "provider", "domain", "label"] as const),
    enabled: bool(o, "enabled"),
    ...texts(o, ["status", "model", "toolApprovalMode", "workspaceRoot"] as const),
    access: readBotAccess(o.access),
    credential: {
      ...texts(cred, ["appId", "appSecretEnv", "accountId", "tokenEnv"] as const),
      secretSet: bool(cred, "secretSet"),
    },
    sessionMappings: readAll(o.sessionMappings, (m) => texts(obj(m), mappingKeys)),
    ...texts(o, ["lastError", "createdAt", "updatedAt"] as const),
  };
}

export function readBotSettings(raw: unknown): BotSettingsView {
  const o = obj(raw);
  const ids = obj(o.selfUserIds);
  const control = obj(o.control);
  const pairing = obj(o.pairing);
  const allow = obj(o.allowlist);
  const qq = obj(o.qq);
  const feishu = obj(o.feishu);
  const weixin = obj(o.weixin);
  const allowlist = { enabled: bool(allow, "enabled"), allowAll: bool(allow, "allowAll") } as BotAllowlistView;
  for (const k of allowlistLists) allowlist[k] = strings(allow[k]);
  return {
    enabled: bool(o, "enabled"),
    model: str(o, "model"),
    toolApprovalMode: str(o, "toolApprovalMode"),
    maxSteps: num(o, "maxSteps"),
    debounceMs: num(o, "debounceMs"),
    queueMode: str(o, "queueMode"),
    queueCap: num(o, "queueCap"),
    queueDrop: str(o, "queueDrop"),
    ignoreSelfMessages: bool(o, "ignoreSelfMessages"),
    selfUserIds: { qq: strings(ids.qq), feishu: strings(ids.feishu), weixin: strings(ids.weixin) },
    control: { enabled: bool(control, "enabled"), addr: str(control, "addr"), tokenEnv: str(control, "tokenEnv") },
    pairing: {
      enabled: bool(pairing, "enabled"),
      requestTtlMinutes: num(pairing, "requestTtlMinutes"),
      maxPendingPerPlatform: num(pairing, "maxPendingPerPlatform"),
    },
    routes: readAll(o.routes, (r) => texts(obj(r), routeKeys)),
    allowlist,
    qq: {
      enabled: bool(qq, "enabled"),
      ...texts(qq, ["appId", "appSecretEnv"] as const),
      secretSet: bool(qq, "secretSet"),
      sandbox: bool(qq, "sandbox"),
      ...texts(qq, ["model", "toolApprovalMode", "workspaceRoot"] as const),
      access: readBotAccess(qq.access),
    },
    feishu: {
      enabled: bool(feishu, "enabled"),
      ...texts(feishu, ["domain", "appId", "appSecretEnv"] as const),
      secretSet: bool(feishu, "secretSet"),
      ...texts(feishu, ["verificationToken", "mode"] as const),
      webhookPort: num(feishu, "webhookPort"),
      requireMention: bool(feishu, "requireMention"),
    },
    weixin: {
      enabled: bool(weixin, "enabled"),
      ...texts(weixin, ["accountId", "tokenEnv"] as const),
      tokenSet: bool(weixin, "tokenSet"),
      apiBase: str(weixin, "apiBase"),
    },
    connections: readAll(o.connections, readBotConnection),
  };
}

// The bot section of the settings view (the defaults' when the configuration cannot be read).
export async function BotSettings(): Promise<BotSettingsView> {
  return readBotSettings(obj(await settingsRecord()).bot);
}

// Replaces the bot section of the user configuration by the view; the running bot picks it up.
export function SetBotSettings(view: BotSettingsView): Promise<null> {
  return call<null>("SetBotSettings", view);
}

// "connection \"id\" not found" when no connection has that id or runtime id.
export function SetBotConnectionToolApprovalMode(connectionId: string, mode: string): Promise<null> {
  return call<null>("SetBotConnectionToolApprovalMode", connectionId, mode);
}

// Stores the value under the variable name in the credentials file (never in config.toml).
export function SetBotSecret(envName: string, value: string): Promise<null> {
  return call<null>("SetBotSecret", envName, value);
}

export function ClearBotSecret(envName: string): Promise<null> {
  return call<null>("ClearBotSecret", envName);
}

// The bot runtime inside the desktop.
export interface BotRuntimeStatusView {
  running: boolean;
  status: string; // "stopped", "blocked", "error", "running" or "degraded"
  message: string;
  connections: number;
  startedAt: string; // RFC 3339; "" when not running
}

export function readBotRuntimeStatus(raw: unknown): BotRuntimeStatusView {
  const o = obj(raw);
  return {
    running: bool(o, "running"),
    status: str(o, "status"),
    message: str(o, "message"),
    connections: num(o, "connections"),
    startedAt: str(o, "startedAt"),
  };
}

export async function BotRuntimeStatus(): Promise<BotRuntimeStatusView> {
  return readBotRuntimeStatus(await call<unknown>("BotRuntimeStatus"));
}

// One chat that gets the desktop's notifications.
export interface BotDesktopWatcher {
  platform: string;
  connectionId: string;
  domain: string;
  chatType: string;
  chatId: string;
}

const watcherKeys = ["platform", "connectionId", "domain", "chatType", "chatId"] as const;

export async function BotDesktopWatchers(): Promise<BotDesktopWatcher[]> {
  return readAll(await call<unknown>("BotDesktopWatchers"), (w) => texts(obj(w), watcherKeys));
}

// The outcome of a check or a test message of one connection. With a reportKind, reportDetail
// is the JSON text of the check's report, shown to the user for review.
export interface BotConnectionDiagnostic {
  id: string;
  label: string;
  status: string; // "ok", "warning", "error", "missing", "disabled" or the stored status
  message: string;
  messageId: string;
  phase: string;
  code: string;
  reportKind: string;
  reportDetail: string;
  occurredAt: string;
}

const diagnosticKeys = [
  "id",
  "label",
  "status",
  "message",
  "messageId",
  "phase",
  "code",
  "reportKind",
  "reportDetail",
  "occurredAt",
] as const;

export const readBotDiagnostic = (raw: unknown): BotConnectionDiagnostic => texts(obj(raw), diagnosticKeys);

// Checks the stored connection with exactly this id (not trimmed).
export async function DiagnoseBotConnection(connectionId: string): Promise<BotConnectionDiagnostic> {
  return readBotDiagnostic(await call<unknown>("DiagnoseBotConnection", connectionId));
}

// Sends a test message to chatId, or when it is blank to the connection's first known chat.
export async function TestBotConnection(connectionId: string, chatId: string): Promise<BotConnectionDiagnostic> {
  return readBotDiagnostic(await call<unknown>("TestBotConnection", connectionId, chatId));
}
