// What the MCP forms send: the input of a typed server and of a registry entry, the name a
// registry entry gets among the listed servers, and the launch a server's input makes, written
// out as the user confirms it.
import type { MarketplaceEntry, MCPServerInput } from "../api/catalogue";

// The transports the forms offer; "streamable-http" is shown as "http".
export type FormTransport = "stdio" | "http" | "sse";

export function formTransport(transport: string): FormTransport {
  const t = transport.trim().toLowerCase();
  if (t === "http" || t === "streamable-http") return "http";
  if (t === "sse") return "sse";
  return "stdio";
}

// One argument as a POSIX shell would take it back: bare when it holds only safe characters,
// else in single quotes.
function shellWord(word: string): string {
  if (/^[\w@%+=:,./-]+$/.test(word)) return word;
  return `'${word.replace(/'/g, `'\\''`)}'`;
}

// The command line a stdio server runs, each argument quoted where a shell would need it.
export function commandLine(command: string, args: readonly string[]): string {
  return [command.trim(), ...args.map(shellWord)].filter((w) => w !== "").join(" ");
}

// What connecting to input starts: its command line, or the address it connects to.
export function launchOf(input: MCPServerInput): string {
  return formTransport(input.transport) === "stdio"
    ? commandLine(input.command, input.args)
    : input.url.trim();
}

// base, else base-2, base-3, ...: the first not among taken.
export function uniqueServerName(base: string, taken: Iterable<string>): string {
  const names = new Set(taken);
  if (!names.has(base)) return base;
  for (let n = 2; ; n++) {
    const name = `${base}-${String(n)}`;
    if (!names.has(name)) return name;
  }
}

// The local name a registry entry is installed under: its suggested name, else the last part of
// its registry name, else "mcp-server".
export function entryBaseName(e: MarketplaceEntry): string {
  const suggested = e.suggestedName.trim();
  if (suggested !== "") return suggested;
  const last = e.name.split("/").pop()?.trim() ?? "";
  return last !== "" ? last : "mcp-server";
}

// The installation of a registry entry: its launch and nothing else, under a name of its own
// among the listed servers.
export function marketplaceInput(e: MarketplaceEntry, taken: Iterable<string>): MCPServerInput {
  const transport = (e.transport ?? "").trim() || "stdio";
  const stdio = transport === "stdio";
  return {
    name: uniqueServerName(entryBaseName(e), taken),
    transport,
    command: stdio ? (e.command ?? "") : "",
    args: stdio ? [...e.args] : [],
    url: stdio ? "" : (e.url ?? ""),
    env: null,
    headers: null,
    autoStart: null,
    callTimeoutSeconds: null,
    toolTimeoutSeconds: null,
  };
}

// One row of a key/value list of the form.
export interface Pair {
  key: string;
  value: string;
}

// The pairs with a key as a map (later keys win), or null when none has one.
export function pairsMap(pairs: readonly Pair[]): Record<string, string> | null {
  const out: Record<string, string> = {};
  let any = false;
  for (const p of pairs) {
    const k = p.key.trim();
    if (k === "") continue;
    out[k] = p.value;
    any = true;
  }
  return any ? out : null;
}

// The form's fields.
export interface ServerFields {
  name: string;
  transport: FormTransport;
  command: string;
  // One argument per line, kept as typed; blank lines are dropped.
  args: string;
  url: string;
  env: Pair[];
  headers: Pair[];
  callTimeout: string;
}

// Seconds typed in a field: a whole number of at least 0, or null for none or a bad one.
function seconds(text: string): number | null {
  const s = text.trim();
  if (!/^\d+$/.test(s)) return null;
  return Number.parseInt(s, 10);
}

// What the form sends. An edit (was: the server's row) leaves the server's environment, headers
// and call time-out alone unless new ones were typed; clearing the time-out sends 0.
export function fieldsInput(
  f: ServerFields,
  was: { callTimeoutSeconds?: number } | null = null,
): MCPServerInput {
  const stdio = f.transport === "stdio";
  let timeout = seconds(f.callTimeout);
  if (timeout === null && was !== null && (was.callTimeoutSeconds ?? 0) > 0 && f.callTimeout.trim() === "") {
    timeout = 0;
  }
  if (timeout !== null && was !== null && timeout === (was.callTimeoutSeconds ?? 0)) timeout = null;
  return {
    name: f.name.trim(),
    transport: f.transport,
    command: stdio ? f.command.trim() : "",
    args: stdio
      ? f.args
          .split("\n")
          .map((a) => a.replace(/\r$/, ""))
          .filter((a) => a.trim() !== "")
      : [],
    url: stdio ? "" : f.url.trim(),
    env: stdio ? pairsMap(f.env) : null,
    headers: stdio ? null : pairsMap(f.headers),
    autoStart: null,
    callTimeoutSeconds: timeout,
    toolTimeoutSeconds: null,
  };
}
