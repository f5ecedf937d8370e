// The memory of a tab's agent: its instruction documents, stored facts with their freshness,
// archived facts, the files quick notes go to, instruction problems, project facts that shadow
// global ones and the last automatic recall; and the changes made from the memory page (a quick
// note, forgetting, restoring an archived fact or an earlier revision, saving a document). The
// shell leaves optional keys out when they are empty; a missing answer reads as the empty view.
// Changes reject with the shell's text. A blank tab id means the active tab.
import { call } from "../bridge";
import { bool, isObj, list, num, obj, optionalNumbers, optionalStrings, readAll, str } from "./read";

export interface MemoryImport {
  path: string;
  sourcePath: string;
}

export interface MemoryDoc {
  path: string;
  scope: string; // "user", "project", "ancestor" or "local"
  directory?: string;
  body: string;
  imports: MemoryImport[];
  depth: number;
  order: number;
  precedence: number;
}

export interface MemoryFact {
  id?: string;
  revision?: number;
  createdAt?: string;
  updatedAt?: string;
  name: string;
  title?: string;
  description: string;
  type: string;
  scope: string; // "project" or "global"
  body: string;
  freshness: string; // "fresh", "current" or "stale"
}

export interface MemoryArchive extends MemoryFact {
  path: string;
  archivedAt?: string;
}

export interface MemoryScope {
  scope: string; // "user", "project" or "local"
  path: string;
}

export interface InstructionDiagnostic {
  code: string;
  path: string;
  sourcePath?: string;
  line?: number;
  message: string;
}

export interface MemoryConflict {
  key: string;
  projectId: string;
  projectName: string;
  globalId: string;
  globalName: string;
  resolution: string;
}

export interface MemoryRecallHit {
  id: string;
  revision: number;
  name: string;
  title?: string;
  type: string;
  scope: string;
  score: number;
  freshness: string;
  reason: string;
  snippet: string;
}

export interface MemoryRecallTrace {
  query: string;
  hits: MemoryRecallHit[];
  omitted: number;
  charBudget: number;
  usedChars: number;
  suppressed?: string;
}

export interface MemoryView {
  docs: MemoryDoc[];
  facts: MemoryFact[];
  archives: MemoryArchive[];
  scopes: MemoryScope[];
  instructionDiagnostics: InstructionDiagnostic[];
  conflicts: MemoryConflict[];
  lastRecall: MemoryRecallTrace;
  storeDir: string;
  storeGlobalDir?: string;
  available: boolean;
}

// A fact, or null without a name.
export function readMemoryFact(raw: unknown): MemoryFact | null {
  if (!isObj(raw) || str(raw, "name") === "") return null;
  const f: MemoryFact = {
    name: str(raw, "name"),
    description: str(raw, "description"),
    type: str(raw, "type"),
    scope: str(raw, "scope"),
    body: str(raw, "body"),
    freshness: str(raw, "freshness"),
  };
  optionalStrings(f, raw, ["id", "createdAt", "updatedAt", "title"]);
  return optionalNumbers(f, raw, ["revision"]);
}

function readArchive(raw: unknown): MemoryArchive | null {
  const f = readMemoryFact(raw);
  const o = obj(raw);
  if (f === null || str(o, "path") === "") return null;
  return optionalStrings<MemoryArchive>({ ...f, path: str(o, "path") }, o, ["archivedAt"]);
}

function readImport(raw: unknown): MemoryImport | null {
  return isObj(raw) ? { path: str(raw, "path"), sourcePath: str(raw, "sourcePath") } : null;
}

function readDoc(raw: unknown): MemoryDoc | null {
  if (!isObj(raw) || str(raw, "path") === "") return null;
  const d: MemoryDoc = {
    path: str(raw, "path"),
    scope: str(raw, "scope"),
    body: str(raw, "body"),
    imports: readAll(raw.imports, readImport),
    depth: num(raw, "depth"),
    order: num(raw, "order"),
    precedence: num(raw, "precedence"),
  };
  return optionalStrings(d, raw, ["directory"]);
}

function readScope(raw: unknown): MemoryScope | null {
  if (!isObj(raw) || str(raw, "path") === "") return null;
  return { scope: str(raw, "scope"), path: str(raw, "path") };
}

function readDiagnostic(raw: unknown): InstructionDiagnostic | null {
  if (!isObj(raw)) return null;
  const d: InstructionDiagnostic = { code: str(raw, "code"), path: str(raw, "path"), message: str(raw, "message") };
  optionalStrings(d, raw, ["sourcePath"]);
  return optionalNumbers(d, raw, ["line"]);
}

function readConflict(raw: unknown): MemoryConflict | null {
  if (!isObj(raw)) return null;
  return {
    key: str(raw, "key"),
    projectId: str(raw, "projectId"),
    projectName: str(raw, "projectName"),
    globalId: str(raw, "globalId"),
    globalName: str(raw, "globalName"),
    resolution: str(raw, "resolution"),
  };
}

function readHit(raw: unknown): MemoryRecallHit | null {
  if (!isObj(raw) || str(raw, "name") === "") return null;
  const h: MemoryRecallHit = {
    id: str(raw, "id"),
    revision: num(raw, "revision"),
    name: str(raw, "name"),
    type: str(raw, "type"),
    scope: str(raw, "scope"),
    score: num(raw, "score"),
    freshness: str(raw, "freshness"),
    reason: str(raw, "reason"),
    snippet: str(raw, "snippet"),
  };
  return optionalStrings(h, raw, ["title"]);
}

function readRecall(raw: unknown): MemoryRecallTrace {
  const o = obj(raw);
  const r: MemoryRecallTrace = {
    query: str(o, "query"),
    hits: readAll(o.hits, readHit),
    omitted: num(o, "omitted"),
    charBudget: num(o, "charBudget"),
    usedChars: num(o, "usedChars"),
  };
  return optionalStrings(r, o, ["suppressed"]);
}

// The view; the empty one for an answer that is not one.
export function readMemoryView(raw: unknown): MemoryView {
  const o = obj(raw);
  const v: MemoryView = {
    docs: readAll(o.docs, readDoc),
    facts: readAll(o.facts, readMemoryFact),
    archives: readAll(o.archives, readArchive),
    scopes: readAll(o.scopes, readScope),
    instructionDiagnostics: readAll(o.instructionDiagnostics, readDiagnostic),
    conflicts: readAll(o.conflicts, readConflict),
    lastRecall: readRecall(o.lastRecall),
    storeDir: str(o, "storeDir"),
    available: bool(o, "available"),
  };
  return optionalStrings(v, o, ["storeGlobalDir"]);
}

export async function Memory(tabId: string): Promise<MemoryView> {
  const raw = tabId === "" ? await call<unknown>("Memory") : await call<unknown>("MemoryForTab", tabId);
  return readMemoryView(raw);
}

// The file the note went to ("" when the tab has no controller yet).
export async function Remember(tabId: string, scope: string, text: string): Promise<string> {
  const raw =
    tabId === ""
      ? await call<unknown>("Remember", scope, text)
      : await call<unknown>("RememberForTab", tabId, scope, text);
  return typeof raw === "string" ? raw : "";
}

// Archives the fact a reference (name or id, "project/" or "global/" before it) names.
export async function Forget(tabId: string, reference: string): Promise<void> {
  if (tabId === "") await call<null>("Forget", reference);
  else await call<null>("ForgetForTab", tabId, reference);
}

export async function RestoreArchivedMemory(tabId: string, archivePath: string): Promise<MemoryFact | null> {
  const raw =
    tabId === ""
      ? await call<unknown>("RestoreArchivedMemory", archivePath)
      : await call<unknown>("RestoreArchivedMemoryForTab", tabId, archivePath);
  return readMemoryFact(raw);
}

// Newest revision first.
export async function MemoryRevisions(tabId: string, reference: string): Promise<MemoryFact[]> {
  const raw =
    tabId === ""
      ? await call<unknown>("MemoryRevisions", reference)
      : await call<unknown>("MemoryRevisionsForTab", tabId, reference);
  return readAll(list(raw), readMemoryFact);
}

export async function RestoreMemoryRevision(
  tabId: string,
  reference: string,
  revision: number,
): Promise<MemoryFact | null> {
  const raw =
    tabId === ""
      ? await call<unknown>("RestoreMemoryRevision", reference, revision)
      : await call<unknown>("RestoreMemoryRevisionForTab", tabId, reference, revision);
  return readMemoryFact(raw);
}

// The path written.
export async function SaveDoc(tabId: string, path: string, content: string): Promise<string> {
  const raw =
    tabId === ""
      ? await call<unknown>("SaveDoc", path, content)
      : await call<unknown>("SaveDocForTab", tabId, path, content);
  return typeof raw === "string" ? raw : "";
}
