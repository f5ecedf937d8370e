// Memory and skill suggestions drawn from the workspace's recent saved sessions, and accepting
// one: a memory suggestion becomes a memory fact, a skill suggestion a new skill file. The shell
// sends every key; the page sends a suggestion back as the user edited it.
import { call } from "../bridge";
import { bool, isObj, obj, readAll, str, strings } from "./read";

export interface MemorySuggestion {
  id: string;
  name: string;
  title: string;
  description: string;
  type: string; // "reference", "feedback", "project" or "user"
  scope: string; // "project"
  body: string;
  reason: string;
  evidence: string[];
}

export interface SkillSuggestion {
  id: string;
  name: string;
  description: string;
  scope: string; // "project" or "global"
  body: string;
  reason: string;
  evidence: string[];
}

export interface MemorySuggestionsView {
  memories: MemorySuggestion[];
  skills: SkillSuggestion[];
  generatedAt: string;
  available: boolean; // the tab's agent has memory
  source: string; // "local-history" when available
}

export function readMemorySuggestion(raw: unknown): MemorySuggestion | null {
  if (!isObj(raw) || typeof raw.name !== "string" || raw.name === "") return null;
  return {
    id: str(raw, "id"),
    name: raw.name,
    title: str(raw, "title"),
    description: str(raw, "description"),
    type: str(raw, "type"),
    scope: str(raw, "scope"),
    body: str(raw, "body"),
    reason: str(raw, "reason"),
    evidence: strings(raw.evidence),
  };
}

export function readSkillSuggestion(raw: unknown): SkillSuggestion | null {
  if (!isObj(raw) || typeof raw.name !== "string" || raw.name === "") return null;
  return {
    id: str(raw, "id"),
    name: raw.name,
    description: str(raw, "description"),
    scope: str(raw, "scope"),
    body: str(raw, "body"),
    reason: str(raw, "reason"),
    evidence: strings(raw.evidence),
  };
}

export function readMemorySuggestionsView(raw: unknown): MemorySuggestionsView {
  const o = obj(raw);
  return {
    memories: readAll(o.memories, readMemorySuggestion),
    skills: readAll(o.skills, readSkillSuggestion),
    generatedAt: str(o, "generatedAt"),
    available: bool(o, "available"),
    source: str(o, "source"),
  };
}

// The suggestions of a tab ("" or none: the active tab).
export async function MemorySuggestions(tabId = ""): Promise<MemorySuggestionsView> {
  const raw =
    tabId === ""
      ? await call<unknown>("MemorySuggestions")
      : await call<unknown>("MemorySuggestionsForTab", tabId);
  return readMemorySuggestionsView(raw);
}

const pathOf = (v: unknown): string => (typeof v === "string" ? v : "");

// The saved memory file's path; "" when the tab has no agent (nothing was saved).
export async function AcceptMemorySuggestion(s: MemorySuggestion, tabId = ""): Promise<string> {
  return pathOf(
    tabId === ""
      ? await call<unknown>("AcceptMemorySuggestion", s)
      : await call<unknown>("AcceptMemorySuggestionForTab", tabId, s),
  );
}

// The written skill file's path.
export async function AcceptSkillSuggestion(s: SkillSuggestion, tabId = ""): Promise<string> {
  return pathOf(
    tabId === ""
      ? await call<unknown>("AcceptSkillSuggestion", s)
      : await call<unknown>("AcceptSkillSuggestionForTab", tabId, s),
  );
}
