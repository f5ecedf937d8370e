// The page's one picture of the workbench target, shared by the views that show it (the switcher
// in the title bar, the disconnected banner): read once when the first of them opens, then
// followed through "remote:workbench-target". A read that answers after an event came is
// dropped, since the event is newer.
import { useEffect, useState } from "preact/hooks";
import {
  onWorkbenchTarget,
  WorkbenchActiveTarget,
  type RemoteHint,
  type WorkbenchTargetState,
} from "../api/workbench";

export interface WorkbenchTargetModel {
  kind: string; // "local" or "ssh"
  hostId: string;
  workspace: string;
  reconnect: RemoteHint;
  // The counters of the last state taken in: the shell only moves them forward, so an event with
  // older ones was overtaken (an announcement that lost a race with a later one) and is dropped.
  identityGen: number;
  requestSeq: number;
  // A connect is being made (the identity above is still the active one).
  connecting: boolean;
  // The text of the activity of a remote left in the background ("" for none).
  activity: string;
  // Why the remote target was lost or a connect failed ("" for none, or once dismissed).
  failure: string;
}

const initial: WorkbenchTargetModel = {
  kind: "local",
  hostId: "",
  workspace: "",
  reconnect: { hostId: "", workspace: "", label: "" },
  identityGen: 0,
  requestSeq: 0,
  connecting: false,
  activity: "",
  failure: "",
};

let model = initial;
const listeners = new Set<(m: WorkbenchTargetModel) => void>();
let stop: (() => void) | null = null;

function set(next: WorkbenchTargetModel) {
  model = next;
  for (const l of [...listeners]) l(model);
}

// What an event makes of the model.
export function applyTargetEvent(m: WorkbenchTargetModel, s: WorkbenchTargetState): WorkbenchTargetModel {
  if (s.identityGen < m.identityGen || (s.identityGen === m.identityGen && s.requestSeq < m.requestSeq)) {
    return m;
  }
  const next: WorkbenchTargetModel = {
    ...m,
    identityGen: s.identityGen,
    requestSeq: s.requestSeq,
    kind: s.kind,
    hostId: s.hostId ?? "",
    workspace: s.workspace ?? "",
    reconnect: s.reconnect,
  };
  switch (s.state) {
    case "connecting":
      return { ...next, connecting: true, failure: "" };
    case "connected":
      return { ...next, connecting: false, activity: "", failure: "" };
    case "disconnected":
      return { ...next, connecting: false, activity: "", failure: s.error ?? "" };
    case "background_activity":
      return { ...next, activity: s.error ?? "background_activity" };
    default:
      return next;
  }
}

function start() {
  let live = true;
  let seen = false;
  const off = onWorkbenchTarget((s) => {
    seen = true;
    set(applyTargetEvent(model, s));
  });
  WorkbenchActiveTarget().then(
    (read) => {
      if (!live || seen) return;
      set({
        ...model,
        kind: read.kind,
        hostId: read.hostId,
        workspace: read.workspace,
        reconnect: read.reconnect,
        identityGen: read.identityGen,
        requestSeq: read.requestSeq,
      });
    },
    (err: unknown) => {
      console.error("workbench target: read failed", err);
    },
  );
  return () => {
    live = false;
    off();
  };
}

// A connect call of the page starts: false when one is already being made (its result still to
// come), else the model shows it as connecting from now on.
export function beginWorkbenchConnect(): boolean {
  if (model.connecting) return false;
  set({ ...model, connecting: true });
  return true;
}

// A connect call of the page has finished: the shell runs one at a time, so none is being made
// now (its events may still be on their way; they come in order after this).
export function workbenchConnectSettled(): void {
  if (model.connecting) set({ ...model, connecting: false });
}

// Records a failure the shell reported only as a call's refusal (no event came with it).
export function reportWorkbenchFailure(text: string): void {
  set({ ...model, failure: text });
}

export function dismissWorkbenchFailure(): void {
  set({ ...model, failure: "" });
}

export function useWorkbenchTarget(): WorkbenchTargetModel {
  const [m, setM] = useState(model);
  useEffect(() => {
    listeners.add(setM);
    stop ??= start();
    setM(model);
    return () => {
      listeners.delete(setM);
      if (listeners.size === 0) {
        stop?.();
        stop = null;
        model = initial;
      }
    };
  }, []);
  return m;
}

// The switcher's text: "Local", or "host · workspace".
export function targetLabel(m: Pick<WorkbenchTargetModel, "kind" | "hostId" | "workspace">, local: string): string {
  if (m.kind !== "ssh") return local;
  return m.workspace === "" ? m.hostId : `${m.hostId} · ${m.workspace}`;
}
