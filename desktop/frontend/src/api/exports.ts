// Export files: the page renders a conversation as Markdown, JSON, PDF or PNG images itself; the
// shell asks where to save it (PickExportFile: "" when the user cancelled) and writes the bytes.
// Several images are saved together as numbered files, all of them or none.
import { call } from "../bridge";

export function PickExportFile(suggested: string, mime: string): Promise<string> {
  return call<string>("PickExportFile", suggested, mime);
}

// payload is text, or standard Base64 when base64 is set.
export function SaveExportFile(path: string, payload: string, base64: boolean): Promise<null> {
  return call<null>("SaveExportFile", path, payload, base64);
}

// Base64 payloads, in order: one goes to path, several to path-1-of-N.png, ...
export function SaveExportImageFiles(path: string, payloads: string[]): Promise<null> {
  return call<null>("SaveExportImageFiles", path, payloads);
}
