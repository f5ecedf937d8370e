// The "@" references' text work: the reference being typed before the cursor, and the text once
// a file is chosen for it.
import type { Edit } from "./slash";

// The shell is asked once a reference has this many characters after its "@".
export const fileRefMinChars = 2;

export interface FileRefQuery {
  from: number; // index of the "@"
  query: string; // what follows it up to the cursor
}

// The reference that ends at the cursor: an "@" at the start of the text or after white space,
// followed by characters other than white space. null when the cursor is not in one.
export function fileRefQuery(text: string, cursor: number): FileRefQuery | null {
  const m = /(?:^|\s)@(\S*)$/u.exec(text.slice(0, cursor));
  if (!m) return null;
  const query = m[1] ?? "";
  return { from: cursor - query.length - 1, query };
}

// The text with the reference [from, cursor) replaced by "@" + path and one space, the cursor
// after that space (a space already there is kept rather than doubled).
export function chooseFileRef(text: string, cursor: number, from: number, path: string): Edit {
  const head = `${text.slice(0, from)}@${path} `;
  const tail = text.slice(cursor).replace(/^ /, "");
  return { text: head + tail, cursor: head.length };
}
