// The bound operations of a tab's model, reasoning effort and token mode, and of its new and
// cleared sessions. An empty tab id means the active tab. A switch builds a new runtime for the
// tab (announced by "runtime:rebuilt"); a refused one rejects with the shell's text and leaves
// the tab as it was.
import { call } from "../bridge";
import { bool, list, obj, str, strings } from "./read";

// One model the tab may use.
export interface ModelInfo {
  ref: string; // "provider/model"
  provider: string;
  model: string;
  current: boolean; // the tab's model
}

export interface EffortInfo {
  supported: boolean; // the model's provider lets the effort be chosen
  current: string; // "auto" when none is set
  default: string;
  levels: string[]; // the choosable efforts (empty when not supported)
}

// The token modes a tab can work in.
export const tokenModes = ["full", "economy", "delivery"] as const;
export type TokenMode = (typeof tokenModes)[number];

export function readModels(raw: unknown): ModelInfo[] {
  return list(raw).map((v) => {
    const o = obj(v);
    return {
      ref: str(o, "ref"),
      provider: str(o, "provider"),
      model: str(o, "model"),
      current: bool(o, "current"),
    };
  });
}

export function readEffort(raw: unknown): EffortInfo {
  const o = obj(raw);
  return {
    supported: bool(o, "supported"),
    current: str(o, "current") || "auto",
    default: str(o, "default"),
    levels: strings(o.levels),
  };
}

export async function Models(): Promise<ModelInfo[]> {
  return readModels(await call<unknown>("Models"));
}

export async function ModelsForTab(tabId: string): Promise<ModelInfo[]> {
  return readModels(await call<unknown>("ModelsForTab", tabId));
}

export async function Effort(): Promise<EffortInfo> {
  return readEffort(await call<unknown>("Effort"));
}

export async function EffortForTab(tabId: string): Promise<EffortInfo> {
  return readEffort(await call<unknown>("EffortForTab", tabId));
}

export function SetModel(ref: string): Promise<null> {
  return call<null>("SetModel", ref);
}

export function SetModelForTab(tabId: string, ref: string): Promise<null> {
  return call<null>("SetModelForTab", tabId, ref);
}

export function SetEffort(effort: string): Promise<null> {
  return call<null>("SetEffort", effort);
}

export function SetEffortForTab(tabId: string, effort: string): Promise<null> {
  return call<null>("SetEffortForTab", tabId, effort);
}

export function SetTokenMode(mode: string): Promise<null> {
  return call<null>("SetTokenMode", mode);
}

export function SetTokenModeForTab(tabId: string, mode: string): Promise<null> {
  return call<null>("SetTokenModeForTab", tabId, mode);
}

// A new session: the old transcript stays on disk.
export function NewSession(): Promise<null> {
  return call<null>("NewSession");
}

export function NewSessionForTab(tabId: string): Promise<null> {
  return call<null>("NewSessionForTab", tabId);
}

// A new session in place of the old one, whose transcript and files are deleted.
export function ClearSession(): Promise<null> {
  return call<null>("ClearSession");
}

export function ClearSessionForTab(tabId: string): Promise<null> {
  return call<null>("ClearSessionForTab", tabId);
}
