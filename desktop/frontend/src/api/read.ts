// Defensive readers of the shell's JSON records: a missing or mistyped key reads as empty, so a
// view never breaks on an answer it did not expect (or on none at all).
export type Obj = Record<string, unknown>;

// Whether v is a JSON object (a list is not).
export const isObj = (v: unknown): v is Obj =>
  typeof v === "object" && v !== null && !Array.isArray(v);

export function obj(v: unknown): Obj {
  return isObj(v) ? v : {};
}

export const str = (o: Obj, k: string): string => (typeof o[k] === "string" ? o[k] : "");
export const num = (o: Obj, k: string): number =>
  typeof o[k] === "number" && Number.isFinite(o[k]) ? o[k] : 0;
export const bool = (o: Obj, k: string): boolean => o[k] === true;
export const list = (v: unknown): unknown[] => (Array.isArray(v) ? (v as unknown[]) : []);
export const strings = (v: unknown): string[] =>
  list(v).filter((s): s is string => typeof s === "string");

// What read makes of each entry of raw, in order; entries it cannot read (null) are left out.
export function readAll<T>(raw: unknown, read: (v: unknown) => T | null): T[] {
  const out: T[] = [];
  for (const entry of list(raw)) {
    const v = read(entry);
    if (v !== null) out.push(v);
  }
  return out;
}

// Copies into out the keys of o whose value keep accepts (the shell omits empty ones).
function copyKept<T extends object>(
  out: T,
  o: Obj,
  keys: readonly (keyof T & string)[],
  keep: (v: unknown) => boolean,
): T {
  for (const k of keys) {
    if (keep(o[k])) (out as Obj)[k] = o[k];
  }
  return out;
}

// The keys of o that hold a non-empty text, copied into out.
export function optionalStrings<T extends object>(
  out: T,
  o: Obj,
  keys: readonly (keyof T & string)[],
): T {
  return copyKept(out, o, keys, (v) => typeof v === "string" && v !== "");
}

// The keys of o that hold a number other than 0, copied into out.
export function optionalNumbers<T extends object>(
  out: T,
  o: Obj,
  keys: readonly (keyof T & string)[],
): T {
  return copyKept(out, o, keys, (v) => typeof v === "number" && Number.isFinite(v) && v !== 0);
}

// The keys of o that hold true, copied into out.
export function optionalFlags<T extends object>(
  out: T,
  o: Obj,
  keys: readonly (keyof T & string)[],
): T {
  return copyKept(out, o, keys, (v) => v === true);
}
