// Remote hosts: the configured host list with its stored credentials, the connections to the
// hosts with the two questions a connection can ask (an unknown host key; a password or key
// passphrase), the files of a connected host, its port forwards and the remote serve server.
// The shell reports changes as events: "remote:status" (one connection's status),
// "remote:server" (one host's serve server) and "remote:forwards" (one host's forward list).
// Events sent before the page listens are lost, so a view reads the current state when it opens.
//
// Secrets (a host's password or key passphrase, a prompt's answer) travel only towards the shell;
// no answer of the shell carries one back.
//
// Remote preferences: the workspace last opened on a configured remote host ("" when none is
// remembered). The call never fails.
import { call, onEvent } from "../bridge";
import { bool, isObj, list, num, obj, optionalNumbers, optionalStrings, readAll, str, type Obj } from "./read";

export function RemoteLastWorkspace(hostId: string): Promise<string> {
  return call<string>("RemoteLastWorkspace", hostId);
}

// ---- connections and prompts ----

// "connecting", "connected", "reconnecting", "degraded", "stopped", "pending_hostkey",
// "pending_secret".
export type RemoteConnectionState = string;

export interface RemoteKnownHostLocation {
  path: string;
  line: number;
}

export interface RemoteConnectionErrorDetails {
  code: string; // "connection_failed", "host_key_mismatch", "auth_failed", "host_key_rejected"
  presentedSha256?: string;
  knownHostRecords?: RemoteKnownHostLocation[];
}

export interface RemoteFingerprint {
  hostId: string;
  address: string;
  keyType: string;
  sha256: string; // "SHA256:..."
}

export interface RemoteSecretPrompt {
  promptId: string;
  hostId: string;
  host: string;
  kind: string; // "password" or "passphrase"
  identity?: string;
}

export interface RemoteConnectionStatus {
  hostId: string;
  state: RemoteConnectionState;
  error?: string;
  errorDetails?: RemoteConnectionErrorDetails;
  fingerprint?: RemoteFingerprint;
  secretPrompt?: RemoteSecretPrompt;
  attempt?: number;
}

function readErrorDetails(raw: unknown): RemoteConnectionErrorDetails | undefined {
  if (!isObj(raw)) return undefined;
  const d: RemoteConnectionErrorDetails = { code: str(raw, "code") };
  optionalStrings(d, raw, ["presentedSha256"]);
  const records = readAll(raw.knownHostRecords, (r) =>
    isObj(r) ? { path: str(r, "path"), line: num(r, "line") } : null,
  );
  if (records.length > 0) d.knownHostRecords = records;
  return d;
}

function readFingerprint(raw: unknown): RemoteFingerprint | undefined {
  if (!isObj(raw)) return undefined;
  return { hostId: str(raw, "hostId"), address: str(raw, "address"), keyType: str(raw, "keyType"), sha256: str(raw, "sha256") };
}

function readSecretPrompt(raw: unknown): RemoteSecretPrompt | undefined {
  if (!isObj(raw) || str(raw, "promptId") === "") return undefined;
  const p: RemoteSecretPrompt = {
    promptId: str(raw, "promptId"),
    hostId: str(raw, "hostId"),
    host: str(raw, "host"),
    kind: str(raw, "kind"),
  };
  return optionalStrings(p, raw, ["identity"]);
}

// A status view, or null without a host id.
export function readRemoteStatus(raw: unknown): RemoteConnectionStatus | null {
  if (!isObj(raw) || str(raw, "hostId") === "") return null;
  const s: RemoteConnectionStatus = { hostId: str(raw, "hostId"), state: str(raw, "state") || "stopped" };
  optionalStrings(s, raw, ["error"]);
  optionalNumbers(s, raw, ["attempt"]);
  const details = readErrorDetails(raw.errorDetails);
  if (details) s.errorDetails = details;
  const fingerprint = readFingerprint(raw.fingerprint);
  if (fingerprint) s.fingerprint = fingerprint;
  const prompt = readSecretPrompt(raw.secretPrompt);
  if (prompt) s.secretPrompt = prompt;
  return s;
}

export function ConnectRemoteHost(hostId: string): Promise<null> {
  return call<null>("ConnectRemoteHost", hostId);
}

export function DisconnectRemoteHost(hostId: string): Promise<null> {
  return call<null>("DisconnectRemoteHost", hostId);
}

// The status of every connection the shell keeps, in no particular order.
export async function RemoteConnectionStatuses(): Promise<RemoteConnectionStatus[]> {
  return readAll(await call<unknown>("RemoteConnectionStatuses"), readRemoteStatus);
}

export function ConfirmRemoteHostKey(hostId: string, accept: boolean): Promise<null> {
  return call<null>("ConfirmRemoteHostKey", hostId, accept);
}

// Answers the secret prompt promptId of a host; a refusal is sent with an empty secret.
export function ConfirmRemoteSecret(hostId: string, promptId: string, secret: string, accept: boolean): Promise<null> {
  return call<null>("ConfirmRemoteSecret", hostId, promptId, accept ? secret : "", accept);
}

// ---- host list ----

export type ServeInstallMode = "auto" | "npm" | "upload" | "never";
export const serveInstallModes: readonly ServeInstallMode[] = ["auto", "npm", "upload", "never"];

// The settings a host's view and the editor's input share.
export interface RemoteHostFields {
  label: string;
  host: string;
  port: number;
  user: string;
  identityFile: string;
  proxyJump: string;
  defaultWorkspace: string;
  serveInstall: string;
  useSSHConfig: boolean;
}

export interface RemoteHostView extends RemoteHostFields {
  id: string;
  passwordSet: boolean;
  keyPassphraseSet: boolean;
}

export interface RemoteHostInput extends RemoteHostFields {
  password?: string;
  keyPassphrase?: string;
  clearPassword?: boolean;
  clearPassphrase?: boolean;
  preserveExistingSettings?: boolean;
}

// A host view, or null without an id.
export function readRemoteHost(raw: unknown): RemoteHostView | null {
  if (!isObj(raw) || str(raw, "id") === "") return null;
  return {
    id: str(raw, "id"),
    label: str(raw, "label") || str(raw, "id"),
    host: str(raw, "host"),
    port: num(raw, "port"),
    user: str(raw, "user"),
    identityFile: str(raw, "identityFile"),
    proxyJump: str(raw, "proxyJump"),
    defaultWorkspace: str(raw, "defaultWorkspace"),
    serveInstall: str(raw, "serveInstall") || "auto",
    useSSHConfig: bool(raw, "useSSHConfig"),
    passwordSet: bool(raw, "passwordSet"),
    keyPassphraseSet: bool(raw, "keyPassphraseSet"),
  };
}

// An import candidate of the SSH configuration, or null without a label. The shell sends no
// secret in one; none is read.
export function readRemoteHostInput(raw: unknown): RemoteHostInput | null {
  if (!isObj(raw) || str(raw, "label") === "") return null;
  const input: RemoteHostInput = {
    label: str(raw, "label"),
    host: str(raw, "host"),
    port: num(raw, "port"),
    user: str(raw, "user"),
    identityFile: str(raw, "identityFile"),
    proxyJump: str(raw, "proxyJump"),
    defaultWorkspace: str(raw, "defaultWorkspace"),
    serveInstall: str(raw, "serveInstall"),
    useSSHConfig: bool(raw, "useSSHConfig"),
  };
  if (bool(raw, "preserveExistingSettings")) input.preserveExistingSettings = true;
  return input;
}

// The input as the shell reads it: empty secrets and unset flags left out.
export function remoteHostInputJson(input: RemoteHostInput): Obj {
  const out: Obj = {
    label: input.label,
    host: input.host,
    port: input.port,
    user: input.user,
    identityFile: input.identityFile,
    proxyJump: input.proxyJump,
    defaultWorkspace: input.defaultWorkspace,
    serveInstall: input.serveInstall,
    useSSHConfig: input.useSSHConfig,
  };
  if (input.password) out.password = input.password;
  if (input.keyPassphrase) out.keyPassphrase = input.keyPassphrase;
  if (input.clearPassword) out.clearPassword = true;
  if (input.clearPassphrase) out.clearPassphrase = true;
  if (input.preserveExistingSettings) out.preserveExistingSettings = true;
  return out;
}

async function hostAnswer(answer: Promise<unknown>): Promise<RemoteHostView> {
  const view = readRemoteHost(await answer);
  if (!view) throw new Error("the shell answered with no host view");
  return view;
}

export async function RemoteHosts(): Promise<RemoteHostView[]> {
  return readAll(await call<unknown>("RemoteHosts"), readRemoteHost);
}

// Adds a host, or updates the host of the same name.
export function AddRemoteHost(input: RemoteHostInput): Promise<RemoteHostView> {
  return hostAnswer(call<unknown>("AddRemoteHost", remoteHostInputJson(input)));
}

// Edits host hostId (the input's label is not used).
export function UpdateRemoteHost(hostId: string, input: RemoteHostInput): Promise<RemoteHostView> {
  return hostAnswer(call<unknown>("UpdateRemoteHost", hostId, remoteHostInputJson(input)));
}

export function RemoveRemoteHost(hostId: string): Promise<null> {
  return call<null>("RemoveRemoteHost", hostId);
}

// The concrete host aliases of the user's SSH configuration, as inputs for AddRemoteHost.
export async function ScanSSHConfig(): Promise<RemoteHostInput[]> {
  return readAll(await call<unknown>("ScanSSHConfig"), readRemoteHostInput);
}

// ---- files ----

export interface RemoteDirEntry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
  mtimeUnix: number;
  symlink: boolean;
}

export interface RemoteFilePreview {
  path: string;
  body: string;
  size: number;
  mtimeUnix: number;
  truncated: boolean;
  binary: boolean;
  err?: string;
}

export interface RemoteWriteResult {
  ok: boolean;
  conflict: boolean;
  newMtimeUnix: number;
}

function readDirEntry(raw: unknown): RemoteDirEntry | null {
  if (!isObj(raw) || str(raw, "name") === "") return null;
  return {
    name: str(raw, "name"),
    path: str(raw, "path") || str(raw, "name"),
    isDir: bool(raw, "isDir"),
    size: num(raw, "size"),
    mtimeUnix: num(raw, "mtimeUnix"),
    symlink: bool(raw, "symlink"),
  };
}

export async function ListRemoteDir(hostId: string, path: string): Promise<RemoteDirEntry[]> {
  return readAll(await call<unknown>("ListRemoteDir", hostId, path), readDirEntry);
}

// A missing or unreadable file is no failure: the preview carries the problem in err.
export async function ReadRemoteFile(hostId: string, path: string): Promise<RemoteFilePreview> {
  const o = obj(await call<unknown>("ReadRemoteFile", hostId, path));
  const p: RemoteFilePreview = {
    path: str(o, "path") || path,
    body: str(o, "body"),
    size: num(o, "size"),
    mtimeUnix: num(o, "mtimeUnix"),
    truncated: bool(o, "truncated"),
    binary: bool(o, "binary"),
  };
  return optionalStrings(p, o, ["err"]);
}

// Writes content unless the file's modification time is no longer expectedMtimeUnix (0: write
// whatever it is); a changed file comes back as a conflict, not a failure.
export async function WriteRemoteFile(
  hostId: string,
  path: string,
  content: string,
  expectedMtimeUnix: number,
): Promise<RemoteWriteResult> {
  const o = obj(await call<unknown>("WriteRemoteFile", hostId, path, content, expectedMtimeUnix));
  return { ok: bool(o, "ok"), conflict: bool(o, "conflict"), newMtimeUnix: num(o, "newMtimeUnix") };
}

export function MkdirRemote(hostId: string, path: string): Promise<null> {
  return call<null>("MkdirRemote", hostId, path);
}

export function RenameRemotePath(hostId: string, from: string, to: string): Promise<null> {
  return call<null>("RenameRemotePath", hostId, from, to);
}

// A folder goes with its contents only when recursive is set.
export function DeleteRemotePath(hostId: string, path: string, recursive: boolean): Promise<null> {
  return call<null>("DeleteRemotePath", hostId, path, recursive);
}

// ---- forwards ----

export interface RemoteForwardInput {
  localPort: number;
  remoteHost: string;
  remotePort: number;
  label: string;
}

// The ports and remote host are set only in the view AddRemoteForward returns; the lists carry
// the id, state and error.
export interface RemoteForwardView {
  id: string;
  hostId: string;
  localPort: number;
  remoteHost: string;
  remotePort: number;
  label: string;
  state: string; // "active" or "error"
  error?: string;
}

export function readRemoteForward(raw: unknown): RemoteForwardView | null {
  if (!isObj(raw) || str(raw, "id") === "") return null;
  const f: RemoteForwardView = {
    id: str(raw, "id"),
    hostId: str(raw, "hostId"),
    localPort: num(raw, "localPort"),
    remoteHost: str(raw, "remoteHost"),
    remotePort: num(raw, "remotePort"),
    label: str(raw, "label"),
    state: str(raw, "state"),
  };
  return optionalStrings(f, raw, ["error"]);
}

// A host's forwards; null when the host is not connected.
export async function RemoteForwards(hostId: string): Promise<RemoteForwardView[] | null> {
  const raw = await call<unknown>("RemoteForwards", hostId);
  return Array.isArray(raw) ? readAll(raw, readRemoteForward) : null;
}

export async function AddRemoteForward(hostId: string, input: RemoteForwardInput): Promise<RemoteForwardView> {
  const view = readRemoteForward(await call<unknown>("AddRemoteForward", hostId, input));
  if (!view) throw new Error("the shell answered with no forward view");
  return view;
}

export function RemoveRemoteForward(hostId: string, forwardId: string): Promise<null> {
  return call<null>("RemoveRemoteForward", hostId, forwardId);
}

// ---- the serve server ----

// States: "" (nothing done yet on this connection), "starting", the stages "detect", "install",
// "waiting_lock", "launch", "health_check", "reuse", then "ready" (with localUrl), "error",
// "stopped".
export interface RemoteServerView {
  hostId: string;
  workspace: string;
  state: string;
  message?: string;
  localUrl?: string;
  error?: string;
}

export function readRemoteServer(raw: unknown): RemoteServerView | null {
  if (!isObj(raw) || str(raw, "hostId") === "") return null;
  const v: RemoteServerView = { hostId: str(raw, "hostId"), workspace: str(raw, "workspace"), state: str(raw, "state") };
  return optionalStrings(v, raw, ["message", "localUrl", "error"]);
}

// Starts the server on the host and returns before it is up: the outcome comes as
// "remote:server" events.
export function EnsureRemoteServer(hostId: string, workspace: string): Promise<null> {
  return call<null>("EnsureRemoteServer", hostId, workspace);
}

export function StopRemoteServer(hostId: string): Promise<null> {
  return call<null>("StopRemoteServer", hostId);
}

export async function RemoteServerStatus(hostId: string): Promise<RemoteServerView> {
  return readRemoteServer(await call<unknown>("RemoteServerStatus", hostId)) ?? { hostId, workspace: "", state: "" };
}

// The last lines of the serve server's log.
export async function RemoteServerLogs(hostId: string, lines: number): Promise<string> {
  const text = await call<unknown>("RemoteServerLogs", hostId, lines);
  return typeof text === "string" ? text : "";
}

// ---- events ----

// Calls fn with each "remote:status" view; returns the remover.
export function onRemoteStatus(fn: (status: RemoteConnectionStatus) => void): () => void {
  return onEvent("remote:status", (payload) => {
    const s = readRemoteStatus(payload);
    if (s) fn(s);
  });
}

// Calls fn with each "remote:server" view; returns the remover.
export function onRemoteServer(fn: (view: RemoteServerView) => void): () => void {
  return onEvent("remote:server", (payload) => {
    const v = readRemoteServer(payload);
    if (v) fn(v);
  });
}

// Calls fn with each "remote:forwards" list (a host id and its forwards); returns the remover.
export function onRemoteForwards(fn: (hostId: string, forwards: RemoteForwardView[]) => void): () => void {
  return onEvent("remote:forwards", (payload) => {
    const p = obj(payload);
    const hostId = str(p, "hostId");
    if (hostId !== "") fn(hostId, readAll(list(p.forwards), readRemoteForward));
  });
}
