// The hooks editor of the settings page: the hooks of the user's global settings file or of the
// active project's, five fields each, saved back as a whole list; and the project's trust grant,
// without which the hooks of a project's own file never run. The shell leaves a hook's empty
// fields out; the readers give them back as "", 0 and false. A grant names the view it was given
// for (its trust token): the shell refuses it when the files changed since.
import { call } from "../bridge";
import { bool, num, obj, readAll, str, strings } from "./read";

export interface HookConfigView {
  event: string;
  match: string;
  command: string;
  description: string;
  timeout: number; // milliseconds; 0: the event's default
  cwd: string;
  // The stored hook also sets "env" / names a "contextFile" (not shown, kept by a save). Read
  // only: never sent back.
  hasEnv: boolean;
  hasContextFile: boolean;
}

export interface HooksSettingsView {
  scope: "global" | "project";
  path: string; // "" for the project scope without a project
  projectRoot: string;
  trusted: boolean;
  hooks: HookConfigView[];
  events: string[];
  needsTrust: string[]; // what the project's grant lets in ("hooks (2)", setting keys)
  trustToken: string; // "" when the shell could not vouch for the files shown
}

export function readHookConfig(v: unknown): HookConfigView | null {
  const o = obj(v);
  const event = str(o, "event");
  if (event === "") return null;
  return {
    event,
    match: str(o, "match"),
    command: str(o, "command"),
    description: str(o, "description"),
    timeout: num(o, "timeout"),
    cwd: str(o, "cwd"),
    hasEnv: bool(o, "hasEnv"),
    hasContextFile: bool(o, "hasContextFile"),
  };
}

export function readHooksSettings(v: unknown): HooksSettingsView {
  const o = obj(v);
  return {
    scope: str(o, "scope") === "project" ? "project" : "global",
    path: str(o, "path"),
    projectRoot: str(o, "projectRoot"),
    trusted: bool(o, "trusted"),
    hooks: readAll(o.hooks, readHookConfig),
    events: strings(o.events),
    needsTrust: strings(o.needsTrust),
    trustToken: str(o, "trustToken"),
  };
}

// The record as the shell takes it back: empty fields left out.
function hookRecord(h: HookConfigView): Record<string, unknown> {
  const out: Record<string, unknown> = { event: h.event, command: h.command };
  if (h.match !== "") out.match = h.match;
  if (h.description !== "") out.description = h.description;
  if (h.timeout !== 0) out.timeout = Math.trunc(h.timeout);
  if (h.cwd !== "") out.cwd = h.cwd;
  return out;
}

export async function HooksSettings(scope: string): Promise<HooksSettingsView> {
  return readHooksSettings(await call<unknown>("HooksSettings", scope));
}

export function SaveHooksSettings(scope: string, hooks: HookConfigView[]): Promise<null> {
  return call<null>("SaveHooksSettings", scope, hooks.map(hookRecord));
}

export function SaveHooksSettingsForRoot(scope: string, root: string, hooks: HookConfigView[]): Promise<null> {
  return call<null>("SaveHooksSettingsForRoot", scope, root, hooks.map(hookRecord));
}

export function TrustProjectHooks(token: string): Promise<null> {
  return call<null>("TrustProjectHooks", token);
}

export function TrustProjectHooksForRoot(root: string, token: string): Promise<null> {
  return call<null>("TrustProjectHooksForRoot", root, token);
}
