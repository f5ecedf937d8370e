// Attachments of the composer: pasted images and files (as data URLs), the clipboard's image and
// paths dropped onto the window become "@" references of the active tab's workspace. Each call
// rejects with the shell's text ("attachment must be between 1 byte and 25 MB", ...).
import { call } from "../bridge";
import { bool, isObj, optionalStrings, str } from "./read";

// What a dropped path became: a copy in the attachment folder ("attachment"), or a path the
// workspace reaches ("workspace": inside it, or an outside folder's reference).
export interface DroppedItem {
  kind: "attachment" | "workspace";
  path: string;
  isDir: boolean;
  displayPath?: string; // an outside folder's own path
  previewUrl?: string; // the data URL of a copied image
}

// The item, or null when the answer is not one.
export function readDroppedItem(raw: unknown): DroppedItem | null {
  if (!isObj(raw)) return null;
  const kind = str(raw, "kind");
  const path = str(raw, "path");
  if ((kind !== "attachment" && kind !== "workspace") || path === "") return null;
  const item: DroppedItem = { kind, path, isDir: bool(raw, "isDir") };
  return optionalStrings(item, raw, [
    "displayPath",
    "previewUrl",
  ]);
}

// The attachment path of a pasted image ("data:image/...;base64,...").
export function SavePastedImage(dataURL: string): Promise<string> {
  return call<string>("SavePastedImage", dataURL);
}

// The attachment path of the system clipboard's image.
export function SaveClipboardImage(): Promise<string> {
  return call<string>("SaveClipboardImage");
}

// The attachment path of a pasted file; its name gives the extension.
export function SavePastedFile(name: string, dataURL: string): Promise<string> {
  return call<string>("SavePastedFile", name, dataURL);
}

// The data URL of an attachment image, for its thumbnail.
export function AttachmentDataURL(path: string): Promise<string> {
  return call<string>("AttachmentDataURL", path);
}

function droppedItemOf(raw: unknown): DroppedItem {
  const item = readDroppedItem(raw);
  if (item === null) throw new Error("attach dropped: the shell answered with no item");
  return item;
}

export async function AttachDropped(path: string): Promise<DroppedItem> {
  return droppedItemOf(await call<unknown>("AttachDropped", path));
}

// AttachDropped in the workspace of the tab tabId ("": the active tab).
export async function AttachDroppedForTab(tabId: string, path: string): Promise<DroppedItem> {
  return droppedItemOf(await call<unknown>("AttachDroppedForTab", tabId, path));
}

// The file as a data URL, as the shell takes pasted content.
export function readAsDataURL(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      resolve(typeof reader.result === "string" ? reader.result : "");
    };
    reader.onerror = () => {
      reject(reader.error ?? new Error("the file could not be read"));
    };
    reader.readAsDataURL(file);
  });
}

// The text the prompt gets for a path: "@path", and a path with spaces quoted as "@\"a b\"".
export function atReference(path: string): string {
  return /\s/.test(path) ? `@"${path}"` : `@${path}`;
}
