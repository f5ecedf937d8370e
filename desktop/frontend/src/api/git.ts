// The git views beside the change list, delivery worktrees and the capability diagnostics.
// Branches: the local branches of the active workspace and a switch to one (both refused on a
// remote target). History: the newest 100 commits of a tab's workspace or of one file, and what
// a commit changed (its files, or one file's patch). A refusal rejects with the shell's text
// ("git checkout: fatal: invalid reference: nope", ...). A blank tab id means the active tab.
import { call } from "../bridge";
import { readTabMeta, type TabMeta } from "./conversation";
import { isObj, num, obj, readAll, str, strings } from "./read";

export interface GitCommit {
  hash: string;
  author: string;
  date: string;
  message: string;
}

export interface GitCommitDetail {
  diff?: string; // one file's patch: present, maybe empty, when a path was asked for
  files?: string[]; // the changed paths, relative to the workspace folder
}

export interface DeliveryAvailability {
  available: boolean;
  reason?: string; // why not, as a sentence
  repoRoot?: string;
  branch?: string;
  sourceDirty?: boolean;
}

export interface DeliveryWorktree {
  workspaceRoot: string;
  worktreeRoot: string;
  sourceRoot: string;
  branch: string;
  sourceDirty: boolean;
  tab: TabMeta;
}

export type IssueSeverity = "error" | "warning" | "info";

export interface CapabilityIssue {
  severity: IssueSeverity;
  code: string;
  subsystem: string;
  name?: string;
  source?: string;
  message: string;
  remediation?: string;
  settingsTab?: string;
}

// One entry of a section, reduced to what the view lists.
export interface CapabilityEntry {
  name: string;
  detail: string; // a path, a status or a source
  status: string;
}

export interface CapabilityReport {
  root: string;
  summary: { errors: number; warnings: number; infos: number };
  // In the report's order: instructions, skills, commands, hooks, plugins, mcp.
  sections: { key: string; entries: CapabilityEntry[] }[];
  issues: CapabilityIssue[];
}

export function readGitCommit(raw: unknown): GitCommit | null {
  if (!isObj(raw) || typeof raw.hash !== "string" || raw.hash === "") return null;
  return { hash: raw.hash, author: str(raw, "author"), date: str(raw, "date"), message: str(raw, "message") };
}

export function readGitCommitDetail(raw: unknown): GitCommitDetail {
  const o = obj(raw);
  const detail: GitCommitDetail = {};
  if (typeof o.diff === "string") detail.diff = o.diff;
  const files = strings(o.files);
  if (files.length > 0) detail.files = files;
  return detail;
}

export function readDeliveryAvailability(raw: unknown): DeliveryAvailability {
  const o = obj(raw);
  const a: DeliveryAvailability = { available: o.available === true };
  for (const k of ["reason", "repoRoot", "branch"] as const) {
    const v = str(o, k);
    if (v !== "") a[k] = v;
  }
  if (o.sourceDirty === true) a.sourceDirty = true;
  return a;
}

const severities: readonly string[] = ["error", "warning", "info"];

function readIssue(raw: unknown): CapabilityIssue | null {
  if (!isObj(raw)) return null;
  const severity = str(raw, "severity");
  // An unknown severity ranks as an error, as the collector sorts it.
  const issue: CapabilityIssue = {
    severity: severities.includes(severity) ? (severity as IssueSeverity) : "error",
    code: str(raw, "code"),
    subsystem: str(raw, "subsystem"),
    message: str(raw, "message"),
  };
  for (const [from, to] of [
    ["name", "name"],
    ["source", "source"],
    ["remediation", "remediation"],
    ["settings_tab", "settingsTab"],
  ] as const) {
    const v = str(raw, from);
    if (v !== "") issue[to] = v;
  }
  return issue;
}

function entriesOf(raw: unknown, detailKeys: string[]): CapabilityEntry[] {
  return readAll(raw, (e) => {
    if (!isObj(e)) return null;
    const detail = detailKeys.map((k) => str(e, k)).find((v) => v !== "") ?? "";
    return { name: str(e, "name") || str(e, "event") || str(e, "path"), detail, status: str(e, "status") };
  });
}

export function readCapabilityReport(raw: unknown): CapabilityReport {
  const o = obj(raw);
  const summary = obj(o.summary);
  return {
    root: str(o, "root"),
    summary: { errors: num(summary, "errors"), warnings: num(summary, "warnings"), infos: num(summary, "infos") },
    sections: [
      { key: "instructions", entries: entriesOf(obj(o.instructions).docs, ["scope"]) },
      { key: "skills", entries: entriesOf(obj(o.skills).entries, ["path"]) },
      { key: "commands", entries: entriesOf(obj(o.commands).entries, ["path"]) },
      { key: "hooks", entries: entriesOf(obj(o.hooks).entries, ["command", "source"]) },
      { key: "plugins", entries: entriesOf(obj(o.plugins).packages, ["version", "root"]) },
      { key: "mcp", entries: entriesOf(obj(o.mcp).servers, ["runtime_status", "transport"]) },
    ],
    issues: readAll(o.issues, readIssue),
  };
}

export async function GitBranches(): Promise<string[]> {
  return strings(await call<unknown>("GitBranches"));
}

export function GitCheckout(name: string): Promise<null> {
  return call<null>("GitCheckout", name);
}

export async function WorkspaceGitHistory(tabId: string, path: string): Promise<GitCommit[]> {
  return readAll(await call<unknown>("WorkspaceGitHistory", tabId, path), readGitCommit);
}

export async function WorkspaceGitCommitDetail(tabId: string, hash: string, path: string): Promise<GitCommitDetail> {
  return readGitCommitDetail(await call<unknown>("WorkspaceGitCommitDetail", tabId, hash, path));
}

export async function DeliveryWorktreeAvailability(projectPath: string): Promise<DeliveryAvailability> {
  return readDeliveryAvailability(await call<unknown>("DeliveryWorktreeAvailability", projectPath));
}

export async function CreateDeliveryWorktree(projectPath: string): Promise<DeliveryWorktree> {
  const o = obj(await call<unknown>("CreateDeliveryWorktree", projectPath));
  const tab = readTabMeta(o.tab);
  if (!tab) throw new Error("the shell answered with no tab view");
  return {
    workspaceRoot: str(o, "workspaceRoot"),
    worktreeRoot: str(o, "worktreeRoot"),
    sourceRoot: str(o, "sourceRoot"),
    branch: str(o, "branch"),
    sourceDirty: o.sourceDirty === true,
    tab,
  };
}

export async function CapabilityDiagnostics(includeRuntime: boolean): Promise<CapabilityReport> {
  return readCapabilityReport(await call<unknown>("CapabilityDiagnostics", includeRuntime));
}
