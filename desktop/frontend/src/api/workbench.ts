// The workbench target: whether the window shows the local runtime or a session of a remote
// workbench on an SSH host, connecting to one, switching back to local and disconnecting, and the
// provider-trust question a connect asks before a host may spend the local model providers.
// The shell reports changes as events: "remote:workbench-target" (every change of target, a
// failed connect with its error, activity of a remote left running in the background, a closed
// transport) and "remote:provider-trust" (a trust question to show). Events sent before the page
// listens are lost, so a view reads the current target and the waiting question when it opens.
import { call, onEvent } from "../bridge";
import { isObj, num, obj, str, strings, type Obj } from "./read";

// What the window offers for reconnecting: the last remote host and workspace, and the host's
// display label ("" when not known).
export interface RemoteHint {
  hostId: string;
  workspace: string;
  label: string;
}

// "local" or "ssh".
export type WorkbenchKind = string;

// The active target as WorkbenchActiveTarget reads it.
export interface WorkbenchActiveTargetView {
  kind: WorkbenchKind;
  hostId: string;
  workspace: string;
  identityGen: number;
  requestSeq: number;
  reconnect: RemoteHint;
}

// "connecting", "connected", "disconnected", "background_activity".
export type WorkbenchTargetStateName = string;

// A "remote:workbench-target" payload.
export interface WorkbenchTargetState {
  state: WorkbenchTargetStateName;
  kind: WorkbenchKind;
  hostId?: string;
  workspace?: string;
  identityGen: number;
  requestSeq: number;
  error?: string;
  reconnect: RemoteHint;
}

// A provider-trust question: the host, its verified key, the workspace being opened and the
// provider references (provider name, "/", model) the host may not use yet.
export interface ProviderTrustPrompt {
  hostId: string;
  host: string;
  keyType: string;
  fingerprint: string;
  workspace: string;
  providerRefs: string[];
  warning: string;
}

// A hint with the keys of the calls ("hostId", "workspace", "label").
export function readRemoteHint(raw: unknown): RemoteHint {
  const o = obj(raw);
  return { hostId: str(o, "hostId"), workspace: str(o, "workspace"), label: str(o, "label") };
}

// A hint as the target event writes it: the keys "HostID", "Workspace" and "Label",
// capitalised unlike every other key of that payload.
function readEventHint(raw: unknown): RemoteHint {
  const o = obj(raw);
  return { hostId: str(o, "HostID"), workspace: str(o, "Workspace"), label: str(o, "Label") };
}

export function readActiveTarget(raw: unknown): WorkbenchActiveTargetView {
  const o = obj(raw);
  return {
    kind: str(o, "kind") || "local",
    hostId: str(o, "hostId"),
    workspace: str(o, "workspace"),
    identityGen: num(o, "identityGen"),
    requestSeq: num(o, "requestSeq"),
    reconnect: readRemoteHint(o.reconnect),
  };
}

// A target event, or null without a state.
export function readWorkbenchTargetState(raw: unknown): WorkbenchTargetState | null {
  if (!isObj(raw) || str(raw, "state") === "") return null;
  const s: WorkbenchTargetState = {
    state: str(raw, "state"),
    kind: str(raw, "kind") || "local",
    identityGen: num(raw, "identityGen"),
    requestSeq: num(raw, "requestSeq"),
    reconnect: readEventHint(raw.reconnect),
  };
  for (const k of ["hostId", "workspace", "error"] as const) {
    const v = str(raw, k);
    if (v !== "") s[k] = v;
  }
  return s;
}

// A trust question, or null without a host id.
export function readProviderTrustPrompt(raw: unknown): ProviderTrustPrompt | null {
  if (!isObj(raw) || str(raw, "hostId") === "") return null;
  return {
    hostId: str(raw, "hostId"),
    host: str(raw, "host"),
    keyType: str(raw, "keyType"),
    fingerprint: str(raw, "fingerprint"),
    workspace: str(raw, "workspace"),
    providerRefs: strings(raw.providerRefs),
    warning: str(raw, "warning"),
  };
}

export async function WorkbenchActiveTarget(): Promise<WorkbenchActiveTargetView> {
  return readActiveTarget(await call<unknown>("WorkbenchActiveTarget"));
}

export async function WorkbenchLastRemoteHint(): Promise<RemoteHint> {
  return readRemoteHint(await call<unknown>("WorkbenchLastRemoteHint"));
}

// Makes the local runtime the target; a connected remote stays connected in the background.
export async function WorkbenchSwitchLocal(): Promise<{ kind: WorkbenchKind; identityGen: number; requestSeq: number }> {
  const o: Obj = obj(await call<unknown>("WorkbenchSwitchLocal"));
  return { kind: str(o, "kind") || "local", identityGen: num(o, "identityGen"), requestSeq: num(o, "requestSeq") };
}

// Closes the remote connection; refused while a remote turn runs.
export function WorkbenchDisconnectRemote(): Promise<null> {
  return call<null>("WorkbenchDisconnectRemote");
}

export function WorkbenchResolveProviderTrust(approved: boolean): Promise<null> {
  return call<null>("WorkbenchResolveProviderTrust", approved);
}

// The trust question waiting for an answer, or null.
export async function WorkbenchPendingProviderTrust(): Promise<ProviderTrustPrompt | null> {
  return readProviderTrustPrompt(await call<unknown>("WorkbenchPendingProviderTrust"));
}

// Connects workspace on host hostId and makes it the target. The call returns once the connect
// has finished, which includes the wait for a trust answer; its refusal is the connect's error.
export function WorkbenchConnectRemote(hostId: string, workspace: string): Promise<null> {
  return call<null>("WorkbenchConnectRemote", hostId, workspace);
}

// The same connect under the name the remote host views use for opening a workspace.
export function OpenRemoteWorkspace(hostId: string, workspace: string): Promise<null> {
  return call<null>("OpenRemoteWorkspace", hostId, workspace);
}

// Sends one Remote V1 request to the connected workbench; params is JSON text ("" for none).
// The answer is the result's JSON text.
export async function WorkbenchRemoteRequest(method: string, paramsText: string): Promise<string> {
  const raw = await call<unknown>("WorkbenchRemoteRequest", method, paramsText);
  return typeof raw === "string" ? raw : JSON.stringify(raw ?? null);
}

// Calls fn with each "remote:workbench-target" state; returns the remover.
export function onWorkbenchTarget(fn: (state: WorkbenchTargetState) => void): () => void {
  return onEvent("remote:workbench-target", (payload) => {
    const s = readWorkbenchTargetState(payload);
    if (s) fn(s);
  });
}

// Calls fn with each "remote:provider-trust" question; returns the remover.
export function onProviderTrust(fn: (prompt: ProviderTrustPrompt) => void): () => void {
  return onEvent("remote:provider-trust", (payload) => {
    const p = readProviderTrustPrompt(payload);
    if (p) fn(p);
  });
}
