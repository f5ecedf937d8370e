// The composer's attachments: pasted images and files, the clipboard's image and paths dropped
// onto the window each become an "@" reference in the box, and images show a thumbnail above it.
// Drops arrive as a window event before any composer may be there: their results wait for the
// composer that takes them.
import { useEffect, useState } from "preact/hooks";
import {
  AttachDropped,
  AttachmentDataURL,
  type DroppedItem,
  readAsDataURL,
  SaveClipboardImage,
  SavePastedFile,
  SavePastedImage,
} from "../api/attachments";
import { messageOf } from "../bridge";
import { t } from "../i18n";

// What a drop of one path gave: its item, or the shell's refusal.
export type DropResult = { path: string; item: DroppedItem } | { path: string; error: string };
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

// Attaches each dropped path in order; each result goes to the composer.
export async function attachDroppedPaths(paths: readonly string[]): Promise<void> {
  for (const path of paths) {
    try {
      deliverDrop({ path, item: await AttachDropped(path) });
    } catch (err: unknown) {
      deliverDrop({ path, error: messageOf(err) });
    }
  }
}

export const isImagePath = (path: string) => /\.(gif|jpe?g|png|webp)$/i.test(path);

// The text with "@path " put in at the cursor (a space first when the text before does not end
// in one), and the cursor after it.
export function insertFileRef(text: string, cursor: number, path: string) {
  const before = text.slice(0, cursor);
  const sep = before === "" || /\s$/u.test(before) ? "" : " ";
  const head = `${before}${sep}@${path} `;
  return { text: head + text.slice(cursor).replace(/^ /, ""), cursor: head.length };
}

interface Thumb {
  path: string;
  url: string;
}

// The attachments of one composer: insert puts an attachment's path into the box, refuse shows
// a failure. The thumbnails are cleared with clear (after a send).
export function useAttachments(insert: (path: string) => void, refuse: (text: string) => void) {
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
        if ("error" in r) {
          refuse(`${r.path}: ${r.error}`);
          return;
        }
        insert(r.item.path);
        if (r.item.previewUrl !== undefined) addThumb(r.item.path, r.item.previewUrl);
        else if (r.item.kind === "attachment" && isImagePath(r.item.path)) showStored(r.item.path);
      }),
    [insert, refuse],
  );

  // Pasted files are attached; a paste of text only is left to the box.
  const onPaste = (e: ClipboardEvent) => {
    const files = [...(e.clipboardData?.files ?? [])];
    if (files.length === 0) return;
    e.preventDefault();
    for (const file of files) {
      void readAsDataURL(file).then(
        (url) =>
          file.type.startsWith("image/")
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
