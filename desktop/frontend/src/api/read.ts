// Defensive readers of the shell's JSON records: a missing or mistyped key reads as empty, so a
// view never breaks on an answer it did not expect (or on none at all).
export type Obj = Record<string, unknown>;

export function obj(v: unknown): Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Obj) : {};
}

export const str = (o: Obj, k: string): string => (typeof o[k] === "string" ? o[k] : "");
export const num = (o: Obj, k: string): number =>
  typeof o[k] === "number" && Number.isFinite(o[k]) ? o[k] : 0;
export const bool = (o: Obj, k: string): boolean => o[k] === true;
export const list = (v: unknown): unknown[] => (Array.isArray(v) ? (v as unknown[]) : []);
export const strings = (v: unknown): string[] =>
  list(v).filter((s): s is string => typeof s === "string");

// Copies the keys of o that hold a non-empty text into out (the shell omits empty ones).
export function optionalStrings<T extends object>(
  out: T,
  o: Obj,
  keys: readonly (keyof T & string)[],
): T {
  for (const k of keys) {
    const v = o[k];
    if (typeof v === "string" && v !== "") (out as Obj)[k] = v;
  }
  return out;
}

// Copies the keys of o that hold a number other than 0 into out.
export function optionalNumbers<T extends object>(
  out: T,
  o: Obj,
  keys: readonly (keyof T & string)[],
): T {
  for (const k of keys) {
    const v = o[k];
    if (typeof v === "number" && Number.isFinite(v) && v !== 0) (out as Obj)[k] = v;
  }
  return out;
}
