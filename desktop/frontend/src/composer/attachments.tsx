// The composer's attachments: pasted images and files, the clipboard's image and paths dropped
// onto the window each become an "@" reference in the box, and images show a thumbnail above it.
// Drops arrive as a window event before any composer may be there: their results wait for the
// composer that takes them, and only the composer of the tab that was active at the drop uses
// them.
import { useEffect, useState } from "preact/hooks";
import {
  AttachDroppedForTab,
  AttachmentDataURL,
  atReference,
  type DroppedItem,
  readAsDataURL,
  SaveClipboardImage,
  SavePastedFile,
  SavePastedImage,
} from "../api/attachments";
import { messageOf } from "../bridge";
import { t } from "../i18n";

// What a drop of one path gave in the tab tabId (the tab active at the drop): its item, or the
// shell's refusal.
export type DropResult = { tabId: string; path: string } & (
  | { item: DroppedItem }
  | { error: string }
);
type DropSink = (r: DropResult) => void;

let dropSink: DropSink | null = null;
const pendingDrops: DropResult[] = [];

// The composer that takes drop results from now on (and those that waited); the returned
// function lets go of it.
export function takeDrops(sink: DropSink): () => void {
  dropSink = sink;
  for (const r of pendingDrops.splice(0)) sink(r);
  return () => {
    if (dropSink === sink) dropSink = null;
  };
}

function deliverDrop(r: DropResult) {
  if (dropSink) dropSink(r);
  else pendingDrops.push(r);
}

// Attaches each dropped path in order in the workspace of tabId, the tab active at the drop;
// each result goes to the composer.
export async function attachDroppedPaths(paths: readonly string[], tabId: string): Promise<void> {
  for (const path of paths) {
    try {
      deliverDrop({ tabId, path, item: await AttachDroppedForTab(tabId, path) });
    } catch (err: unknown) {
      deliverDrop({ tabId, path, error: messageOf(err) });
    }
  }
}

export const isImagePath = (path: string) => /\.(gif|jpe?g|png|webp)$/i.test(path);

// The text with the path's reference ("@path ", quoted when the path has white space) put in at
// the cursor (a space first when the text before does not end in one), and the cursor after it.
export function insertFileRef(text: string, cursor: number, path: string) {
  const before = text.slice(0, cursor);
  const sep = before === "" || /\s$/u.test(before) ? "" : " ";
  const head = `${before}${sep}${atReference(path)} `;
  return { text: head + text.slice(cursor).replace(/^ /, ""), cursor: head.length };
}

interface Thumb {
  path: string;
  url: string;
}

// The image types and size the shell stores as a pasted image; any other pasted file is stored
// as a file (an SVG, a BMP, a PNG over the limit).
const pastedImageTypes = new Set(["image/gif", "image/png", "image/jpeg", "image/webp"]);
export const maxPastedImageBytes = 10 * 1024 * 1024;
export const pastesAsImage = (file: { type: string; size: number }) =>
  pastedImageTypes.has(file.type.toLowerCase()) && file.size <= maxPastedImageBytes;

// The attachments of the composer of the tab tabId: insert puts an attachment's path into the
// box, refuse shows a failure. The thumbnails are cleared with clear (after a send).
export function useAttachments(
  tabId: string,
  insert: (path: string) => void,
  refuse: (text: string) => void,
) {
  const [thumbs, setThumbs] = useState<Thumb[]>([]);
  const addThumb = (path: string, url: string) => {
    setThumbs((now) => (now.some((th) => th.path === path) ? now : [...now, { path, url }]));
  };
  // An image attachment's thumbnail, read back from the workspace.
  const showStored = (path: string) => {
    AttachmentDataURL(path).then(
      (url) => {
        addThumb(path, url);
      },
      () => {},
    );
  };
  const attached = (saving: Promise<string>, thumb?: string) =>
    saving.then(
      (path) => {
        insert(path);
        if (thumb !== undefined) addThumb(path, thumb);
        else if (isImagePath(path)) showStored(path);
      },
      (err: unknown) => {
        refuse(messageOf(err));
      },
    );

  useEffect(
    () =>
      takeDrops((r) => {
        // Dropped while another tab was active: that tab's result, not this box's.
        if (r.tabId !== tabId) return;
        if ("error" in r) {
          refuse(`${r.path}: ${r.error}`);
          return;
        }
        insert(r.item.path);
        if (r.item.previewUrl !== undefined) addThumb(r.item.path, r.item.previewUrl);
        else if (r.item.kind === "attachment" && isImagePath(r.item.path)) showStored(r.item.path);
      }),
    [tabId, insert, refuse],
  );

  // Pasted files are attached; a paste of text only is left to the box.
  const onPaste = (e: ClipboardEvent) => {
    const files = [...(e.clipboardData?.files ?? [])];
    if (files.length === 0) return;
    e.preventDefault();
    for (const file of files) {
      void readAsDataURL(file).then(
        (url) =>
          pastesAsImage(file)
            ? attached(SavePastedImage(url), url)
            : attached(SavePastedFile(file.name, url)),
        (err: unknown) => {
          refuse(messageOf(err));
        },
      );
    }
  };

  const pasteClipboardImage = () => attached(SaveClipboardImage());

  const element =
    thumbs.length > 0 ? (
      <ul class="composer-attachments" aria-label={t("composer.attachments")}>
        {thumbs.map((th) => (
          <li key={th.path} data-attachment={th.path}>
            <img src={th.url} alt={th.path} title={th.path} />
            <button
              type="button"
              aria-label={t("composer.removeAttachment")}
              onClick={() => {
                setThumbs((now) => now.filter((x) => x.path !== th.path));
              }}
            >
              ×
            </button>
          </li>
        ))}
      </ul>
    ) : null;

  return {
    element,
    onPaste,
    pasteClipboardImage,
    clear: () => {
      setThumbs([]);
    },
  };
}
