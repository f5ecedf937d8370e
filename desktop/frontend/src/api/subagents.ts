// Subagent profiles: creating, editing and deleting them in the global or the project scope, and
// trying one on a task before it is saved (a read-only run whose answer or error comes back; one
// at a time, cancellable). The profiles themselves are listed by the skills view (skills.ts).
import { call } from "../bridge";

// The record the shell reads; every key is sent.
export interface SubagentProfileInput {
  name: string;
  description: string;
  systemPrompt: string;
  color: string;
  model: string; // "" for the default
  effort: string; // "" for the default
  allowedTools: string[];
  readOnly: boolean;
  scope: string; // "global" or "project"; "" creates a global one
}

// The path of the created profile file.
export async function CreateSubagentProfile(input: SubagentProfileInput): Promise<string> {
  const path = await call<unknown>("CreateSubagentProfile", input);
  return typeof path === "string" ? path : "";
}

// The input's own name and scope are not used.
export function UpdateSubagentProfile(name: string, scope: string, input: SubagentProfileInput): Promise<null> {
  return call<null>("UpdateSubagentProfile", name, scope, input);
}

export function DeleteSubagentProfile(name: string, scope: string): Promise<null> {
  return call<null>("DeleteSubagentProfile", name, scope);
}

// The subagent's final answer; uses only the input's prompt, model, effort and tools.
export async function TrySubagentProfile(task: string, input: SubagentProfileInput): Promise<string> {
  const answer = await call<unknown>("TrySubagentProfile", task, input);
  return typeof answer === "string" ? answer : "";
}

// Ends the try in progress (it then fails with its cancellation); nothing when none runs.
export function CancelTrySubagentProfile(): Promise<null> {
  return call<null>("CancelTrySubagentProfile");
}
