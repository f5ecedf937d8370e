import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, newTestRoot, queryIn, settle } from "../testing";
import { FilesPanel } from "./FilesPanel";

const renderPdf = vi.fn<(...args: unknown[]) => Promise<{ pages: number; drawn: number }>>();
vi.mock("./pdfRender", () => ({ renderPdf: (...args: unknown[]) => renderPdf(...args) }));

let root: HTMLElement;
let fake: FakeTransport;
// What ListDirForTab answers for a folder, and ReadFileForTab for a path.
let folders: Record<string, unknown>;
let previews: Record<string, unknown>;
let refusal: string;

beforeEach(() => {
  setLocale("en");
  refusal = "";
  renderPdf.mockReset();
  renderPdf.mockResolvedValue({ pages: 1, drawn: 1 });
  folders = {
    "": [
      { name: "src", isDir: true },
      { name: "docs", isDir: true },
      { name: "refs", isDir: true, path: "__kestovan_external_folder/0123456789ab/refs", displayName: "Refs" },
      { name: "README.md", isDir: false },
    ],
    src: [
      { name: "bin", isDir: true },
      { name: "main.go", isDir: false },
    ],
    "src/bin": [],
    "__kestovan_external_folder/0123456789ab/refs": [
      { name: "a.txt", isDir: false, path: "__kestovan_external_folder/0123456789ab/refs/a.txt" },
    ],
  };
  previews = {};
  const fail = () => {
    if (refusal !== "") throw new Error(refusal);
    return null;
  };
  fake = new FakeTransport()
    .answer("ListDirForTab", (args) => folders[String(args[1])] ?? [])
    .answer("ReadFileForTab", (args) => previews[String(args[1])] ?? { path: args[1], body: "", size: 0, truncated: false, binary: false })
    .answer("OpenWorkspacePathForTab", fail)
    .answer("RevealWorkspacePathForTab", fail);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

async function mount(activeKey = "t1\n/w") {
  await act(() => {
    render(<FilesPanel tabId="t1" activeKey={activeKey} />, root);
  });
  await click(queryIn(root, ".sidebar-section-toggle"));
}

const row = (path: string) => queryIn(root, `[data-file-path="${path}"]`);
const shownPaths = () => [...root.querySelectorAll("[data-file-path]")].map((el) => el.getAttribute("data-file-path"));
// The renderer, loaded on first use, has answered.
async function pdfDrawn() {
  await act(() => vi.dynamicImportSettled());
  await act(settle);
}
const callsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

describe("file tree", () => {
  it("lists the root in the shell's order and a folder only when first opened", async () => {
    await mount();
    expect(shownPaths()).toEqual([
      "src",
      "docs",
      "__kestovan_external_folder/0123456789ab/refs",
      "README.md",
    ]);
    expect(row("__kestovan_external_folder/0123456789ab/refs").textContent).toContain("Refs");
    expect(callsOf("ListDirForTab")).toEqual([["t1", ""]]);

    await click(queryIn(row("src"), "[data-action=toggle]"));
    expect(row("src").getAttribute("aria-expanded")).toBe("true");
    expect(shownPaths()).toContain("src/bin");
    expect(shownPaths()).toContain("src/main.go");
    await click(queryIn(row("src/bin"), "[data-action=toggle]"));
    expect(row("src/bin").textContent).toContain("Empty folder");

    // Closed and opened again, a folder keeps its listing.
    await click(queryIn(row("src"), "[data-action=toggle]"));
    expect(shownPaths()).not.toContain("src/main.go");
    await click(queryIn(row("src"), "[data-action=toggle]"));
    expect(callsOf("ListDirForTab")).toEqual([
      ["t1", ""],
      ["t1", "src"],
      ["t1", "src/bin"],
    ]);

    // A folder the shell names by its own path is listed and previewed by that path.
    await click(queryIn(row("__kestovan_external_folder/0123456789ab/refs"), "[data-action=toggle]"));
    await click(queryIn(row("__kestovan_external_folder/0123456789ab/refs/a.txt"), "[data-action=preview]"));
    expect(callsOf("ReadFileForTab")).toEqual([["t1", "__kestovan_external_folder/0123456789ab/refs/a.txt"]]);
  });

  it("starts over for another tab or workspace, and lists open folders again on refresh", async () => {
    await mount();
    await click(queryIn(row("src"), "[data-action=toggle]"));
    await click(queryIn(row("README.md"), "[data-action=preview]"));
    expect(root.querySelector(".file-preview")).not.toBeNull();

    folders.src = [{ name: "new.go", isDir: false }];
    previews["README.md"] = { path: "README.md", body: "changed", size: 7, truncated: false, binary: false };
    await click(queryIn(root, "[data-action=refresh-files]"));
    expect(shownPaths()).toContain("src/new.go");
    expect(shownPaths()).not.toContain("src/main.go");
    expect(queryIn(root, "[data-preview-text]").textContent).toBe("changed");

    await act(() => {
      render(<FilesPanel tabId="t1" activeKey={"t1\n/other"} />, root);
    });
    await act(settle);
    expect(shownPaths()).not.toContain("src/new.go");
    expect(root.querySelector(".file-preview")).toBeNull();
    expect(callsOf("ListDirForTab").at(-1)).toEqual(["t1", ""]);
  });

  it("opens and reveals a row's path from its menu and shows a refusal", async () => {
    await mount();
    await click(queryIn(row("src"), "[data-file-menu-for]"));
    await click(queryIn(root, "[data-menu=file] [data-item=open]"));
    await click(queryIn(row("README.md"), "[data-file-menu-for]"));
    await click(queryIn(root, "[data-menu=file] [data-item=reveal]"));
    expect(callsOf("OpenWorkspacePathForTab")).toEqual([["t1", "src"]]);
    expect(callsOf("RevealWorkspacePathForTab")).toEqual([["t1", "README.md"]]);
    expect(root.querySelector("[data-files-error]")).toBeNull();

    refusal = "CAPABILITY_UNAVAILABLE: Remote workspace paths cannot be opened by the Desktop file manager";
    await click(queryIn(row("src"), "[data-file-menu-for]"));
    await click(queryIn(root, "[data-menu=file] [data-item=open]"));
    expect(queryIn(root, "[data-files-error]").textContent).toBe(refusal);
  });

  it("says so when the shell lists nothing", async () => {
    folders[""] = [];
    await mount();
    expect(root.querySelector("[data-files-empty]")?.textContent).toBe("No files here.");
  });
});

describe("file preview", () => {
  const base = { path: "f", body: "", size: 10, truncated: false, binary: false };

  async function preview(answer: Record<string, unknown>) {
    folders[""] = [{ name: "f", isDir: false }];
    previews.f = { ...base, ...answer };
    await mount();
    await click(queryIn(row("f"), "[data-action=preview]"));
    return queryIn(root, ".file-preview");
  }

  it("shows text, and says when only its beginning was read", async () => {
    let pane = await preview({ body: "package main\n", size: 13 });
    expect(queryIn(pane, "[data-preview-text]").textContent).toBe("package main\n");
    expect(pane.querySelector("[data-notice]")).toBeNull();
    expect(queryIn(pane, ".file-preview-size").textContent).toBe("13 B");
    dropTestRoot(root);
    root = newTestRoot();
    setTransport(fake);

    pane = await preview({ body: "x".repeat(16), size: 2 * 1024 * 1024 + 1, truncated: true });
    expect(queryIn(pane, "[data-notice=truncated]").textContent).toContain("2 MiB");
    expect(queryIn(pane, "[data-preview-text]").textContent).toBe("x".repeat(16));
    expect(queryIn(pane, ".file-preview-size").textContent).toBe("2.0 MiB");
  });

  it.each([
    ["a binary file", { binary: true }],
    ["a remote image, which has no address here", { kind: "image", binary: true }],
    ["a remote PDF", { kind: "pdf" }],
  ])("shows a notice, not text, for %s", async (_name, answer) => {
    const pane = await preview(answer);
    expect(pane.querySelector("[data-notice=binary]")).not.toBeNull();
    expect(pane.querySelector("[data-preview-text], img")).toBeNull();
    expect(renderPdf).not.toHaveBeenCalled();
  });

  it("shows an image from its media address and draws a PDF from its", async () => {
    const url = "/__kestovan_workspace_media/tok/a%20b.png";
    let pane = await preview({ kind: "image", mime: "image/png", url });
    expect(queryIn(pane, "img[data-preview-image]").getAttribute("src")).toBe(url);
    dropTestRoot(root);
    root = newTestRoot();
    setTransport(fake);

    renderPdf.mockResolvedValue({ pages: 40, drawn: 30 });
    pane = await preview({ kind: "pdf", mime: "application/pdf", url: "/__kestovan_workspace_media/t2/d.pdf" });
    await pdfDrawn();
    expect(renderPdf).toHaveBeenCalledTimes(1);
    expect(renderPdf.mock.calls[0]?.[0]).toBe("/__kestovan_workspace_media/t2/d.pdf");
    expect(renderPdf.mock.calls[0]?.[1]).toBe(queryIn(pane, "[data-preview-pdf]"));
    expect(queryIn(pane, "[data-notice=pages]").textContent).toBe("The first 30 of 40 pages are shown.");
  });

  it("shows the shell's problem with the file, or the renderer's with a PDF", async () => {
    let pane = await preview({ err: "invalid path", size: 0 });
    expect(queryIn(pane, "[data-preview-error]").textContent).toBe("invalid path");
    expect(pane.querySelector(".file-preview-size, [data-preview-text]")).toBeNull();
    dropTestRoot(root);
    root = newTestRoot();
    setTransport(fake);

    renderPdf.mockRejectedValue(new Error("Invalid PDF structure."));
    pane = await preview({ kind: "pdf", url: "/__kestovan_workspace_media/t3/bad.pdf" });
    await pdfDrawn();
    expect(queryIn(pane, "[data-preview-error]").textContent).toBe(
      "The PDF could not be shown: Invalid PDF structure.",
    );

    // An answer that is no preview at all.
    dropTestRoot(root);
    root = newTestRoot();
    setTransport(fake.answer("ReadFileForTab", () => null));
    pane = await preview({});
    expect(queryIn(pane, "[data-preview-error]").textContent).toBe("The file could not be read.");
  });
});
