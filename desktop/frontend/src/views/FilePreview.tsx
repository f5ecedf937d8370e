// The preview of one workspace file: its text (with a notice when only the first 2 MiB were
// read), a notice for a file that is not text, an image or the pages of a PDF from the file's
// media address, or the shell's problem with the file. The preview is read again when the path
// changes; an answer for a path no longer shown is dropped.
import { useEffect, useRef, useState } from "preact/hooks";
import { ReadFile, type FilePreview } from "../api/files";
import { messageOf } from "../bridge";
import { t } from "../i18n";

interface Props {
  tabId: string;
  path: string;
  onClose: () => void;
}

type Shown = { state: "loading" } | { state: "ready"; preview: FilePreview };

// The size as the preview's heading shows it.
export function sizeText(bytes: number): string {
  if (bytes < 1024) return t("preview.bytes", { n: bytes });
  const kib = bytes / 1024;
  if (kib < 1024) return t("preview.kib", { n: kib.toFixed(1) });
  return t("preview.mib", { n: (kib / 1024).toFixed(1) });
}

function PdfPages({ url }: { url: string }) {
  const el = useRef<HTMLDivElement>(null);
  const [status, setStatus] = useState<{ err?: string; pages?: number; drawn?: number }>({});
  useEffect(() => {
    const into = el.current;
    if (!into) return;
    const abort = new AbortController();
    setStatus({});
    into.replaceChildren();
    import("./pdfRender")
      .then(({ renderPdf }) => renderPdf(url, into, into.clientWidth, abort.signal))
      .then(
        ({ pages, drawn }) => {
          if (!abort.signal.aborted) setStatus({ pages, drawn });
        },
        (err: unknown) => {
          if (!abort.signal.aborted) setStatus({ err: messageOf(err) });
        },
      );
    return () => {
      abort.abort();
    };
  }, [url]);
  return (
    <>
      {status.err !== undefined && (
        <p class="preview-error" role="alert" data-preview-error="">
          {t("preview.pdfFailed", { error: status.err })}
        </p>
      )}
      {status.pages !== undefined && status.drawn !== undefined && status.drawn < status.pages && (
        <p class="preview-notice" data-notice="pages">
          {t("preview.pages", { drawn: status.drawn, pages: status.pages })}
        </p>
      )}
      <div ref={el} class="preview-pdf" data-preview-pdf="" />
    </>
  );
}

function Body({ preview }: { preview: FilePreview }) {
  if (preview.err !== undefined) {
    return (
      <p class="preview-error" role="alert" data-preview-error="">
        {preview.err}
      </p>
    );
  }
  if (preview.kind === "image" && preview.url !== undefined) {
    return (
      <div class="preview-media">
        <img class="preview-image" src={preview.url} alt={preview.path} data-preview-image="" />
      </div>
    );
  }
  if (preview.kind === "pdf" && preview.url !== undefined) return <PdfPages url={preview.url} />;
  if (preview.binary || preview.kind === "image" || preview.kind === "pdf") {
    return (
      <p class="preview-notice" data-notice="binary">
        {t("preview.binary")}
      </p>
    );
  }
  return (
    <>
      {preview.truncated && (
        <p class="preview-notice" data-notice="truncated">
          {t("preview.truncated")}
        </p>
      )}
      <pre class="preview-text" data-preview-text="">
        {preview.body}
      </pre>
    </>
  );
}

export function FilePreviewPane({ tabId, path, onClose }: Props) {
  const [shown, setShown] = useState<Shown>({ state: "loading" });
  useEffect(() => {
    let live = true;
    setShown({ state: "loading" });
    const failed = (err: string): FilePreview => ({ path, body: "", size: 0, truncated: false, binary: false, err });
    ReadFile(tabId, path).then(
      (preview) => {
        if (live) setShown({ state: "ready", preview: preview ?? failed(t("preview.none")) });
      },
      (err: unknown) => {
        if (live) setShown({ state: "ready", preview: failed(messageOf(err)) });
      },
    );
    return () => {
      live = false;
    };
  }, [tabId, path]);
  const preview = shown.state === "ready" ? shown.preview : null;
  return (
    <section class="file-preview" aria-label={t("preview.label")} data-preview-path={path}>
      <header class="file-preview-head">
        <span class="file-preview-path" title={path}>
          {path}
        </span>
        {preview && preview.err === undefined && (
          <span class="file-preview-size">{sizeText(preview.size)}</span>
        )}
        <button type="button" class="session-action" data-action="close-preview" onClick={onClose}>
          {t("preview.close")}
        </button>
      </header>
      {preview ? (
        <Body preview={preview} />
      ) : (
        <p class="preview-notice" role="status">
          {t("preview.loading")}
        </p>
      )}
    </section>
  );
}
