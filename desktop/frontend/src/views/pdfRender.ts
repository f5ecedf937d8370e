// Draws the pages of a PDF into canvases with the PDF renderer, loaded on first use. Its worker
// is a file of the bundle (nothing is fetched from elsewhere), and the document comes from the
// page's own media address.
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";

// At most this many pages are drawn.
export const pdfPageLimit = 30;

export interface PdfDrawn {
  pages: number; // pages of the document
  drawn: number; // pages drawn
}

// Draws up to pdfPageLimit pages of the document at url into into, each page a canvas as wide
// as width (CSS pixels). Stops when signal aborts; rejects when the document cannot be read.
export async function renderPdf(
  url: string,
  into: HTMLElement,
  width: number,
  signal: AbortSignal,
): Promise<PdfDrawn> {
  const pdfjs = await import("pdfjs-dist");
  pdfjs.GlobalWorkerOptions.workerSrc = workerUrl;
  const task = pdfjs.getDocument({ url, isEvalSupported: false, enableXfa: false });
  const stop = () => {
    void task.destroy();
  };
  signal.addEventListener("abort", stop);
  try {
    const doc = await task.promise;
    const pages = doc.numPages;
    const limit = Math.min(pages, pdfPageLimit);
    const ratio = window.devicePixelRatio || 1;
    let drawn = 0;
    for (let n = 1; n <= limit && !signal.aborted; n++) {
      const page = await doc.getPage(n);
      const unit = page.getViewport({ scale: 1 });
      const scale = (width > 0 ? width : unit.width) / unit.width;
      const viewport = page.getViewport({ scale: scale * ratio });
      const canvas = document.createElement("canvas");
      canvas.className = "preview-pdf-page";
      canvas.dataset.page = String(n);
      canvas.width = Math.ceil(viewport.width);
      canvas.height = Math.ceil(viewport.height);
      canvas.style.width = `${String(Math.ceil(viewport.width / ratio))}px`;
      into.appendChild(canvas);
      await page.render({ canvas, viewport }).promise;
      page.cleanup();
      drawn = n;
    }
    return { pages, drawn };
  } finally {
    signal.removeEventListener("abort", stop);
    if (signal.aborted) stop();
  }
}
