import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { startBridge, setTransport } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, newTestRoot, queryIn, settle } from "../testing";
import { MemorySection } from "./MemorySection";

let root: HTMLElement;
let fake: FakeTransport;

const fact = (name: string, extra: Record<string, unknown> = {}) => ({
  id: `mem-${name}`,
  revision: 2,
  updatedAt: "2025-03-04T05:06:07Z",
  name,
  description: `about ${name}`,
  type: "project",
  scope: "project",
  body: `body of ${name}`,
  freshness: "fresh",
  ...extra,
});

const view = {
  docs: [{ path: "/w/AGENTS.md", scope: "project", body: "# Project", imports: [], depth: 0, order: 0, precedence: 0 }],
  facts: [fact("deploy", { scope: "global", freshness: "stale" }), fact("deploy")],
  archives: [{ ...fact("old"), path: "/s/.archive/20250304-050607.000-old.md", archivedAt: "2025-03-04T05:06:07Z" }],
  scopes: [{ scope: "project", path: "/w/AGENTS.md" }],
  instructionDiagnostics: [],
  conflicts: [
    { key: "name:deploy", projectId: "mem-deploy", projectName: "deploy", globalId: "mem-g", globalName: "deploy", resolution: "project_over_global" },
  ],
  lastRecall: { query: "how to deploy", hits: [{ ...fact("deploy"), score: 1.2, reason: "matched deploy", snippet: "s" }], omitted: 0, charBudget: 2400, usedChars: 90 },
  storeDir: "/s/project",
  storeGlobalDir: "/s/global",
  available: true,
};

beforeEach(() => {
  setLocale("en");
  fake = new FakeTransport()
    .answer("Memory", () => view)
    .answer("Remember", () => "/w/AGENTS.md")
    .answer("SaveDoc", (args) => args[0])
    .answer("MemoryRevisions", () => [fact("deploy", { revision: 2 }), fact("deploy", { revision: 1, body: "v1" })])
    .answer("RestoreMemoryRevision", () => fact("deploy", { revision: 3 }))
    .answer("RestoreArchivedMemory", () => fact("old", { revision: 2 }));
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);
const reads = () => argsOf("Memory").length;

async function mount() {
  await act(() => {
    render(<MemorySection reloadMs={0} />, root);
  });
  startBridge(fake);
  await act(settle);
}

async function type(el: HTMLElement, value: string) {
  await act(() => {
    (el as HTMLInputElement).value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("memory section", () => {
  it("shows facts with freshness, the conflict, the archive, the recall and the storage", async () => {
    await mount();
    const facts = [...root.querySelectorAll<HTMLElement>("[data-memory-fact]")];
    expect(facts.map((f) => [f.dataset.memoryFact, f.dataset.freshness])).toEqual([
      ["global/deploy", "stale"],
      ["project/deploy", "fresh"],
    ]);
    expect(queryIn($('[data-memory-fact="global/deploy"]'), '[data-badge="freshness-stale"]').textContent).toBe("Stale");
    expect($('[data-memory-conflict="name:deploy"]').textContent).toContain("takes the place of global memory");
    expect($("[data-memory-archive]").textContent).toContain("Archived 2025-03-04T05:06:07Z");
    expect($('[data-recall-hit="deploy"]').textContent).toContain("matched deploy");
    expect($('[data-store="global"]').textContent).toBe("Global memories: /s/global");
    expect(root.querySelector("[data-memory-suggestions]")).not.toBeNull();
  });

  it("writes a quick note to the chosen scope and reads the section again", async () => {
    await mount();
    const before = reads();
    await type($('[data-field="note"]'), "  use tabs  ");
    await act(() => {
      const select = $('[data-field="note-scope"]') as HTMLSelectElement;
      select.value = "user";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await click($('[data-action="remember"]'));
    await act(settle);
    expect(argsOf("Remember")).toEqual([["user", "use tabs"]]);
    expect($("[data-memory-written]").textContent).toBe("Written to /w/AGENTS.md");
    expect(reads()).toBeGreaterThan(before);
  });

  it("forgets by scoped name, restores archives and revisions, and saves an edited document", async () => {
    await mount();
    await click(queryIn($('[data-memory-fact="global/deploy"]'), '[data-action="forget"]'));
    expect(argsOf("Forget")).toEqual([["global/deploy"]]);

    await click(queryIn($('[data-memory-fact="project/deploy"]'), '[data-action="revisions"]'));
    await act(settle);
    expect(argsOf("MemoryRevisions")).toEqual([["project/deploy"]]);
    await click(queryIn($('[data-revision="1"]'), '[data-action="restore-revision"]'));
    expect(argsOf("RestoreMemoryRevision")).toEqual([["project/deploy", 1]]);

    await click(queryIn($("[data-memory-archive]"), '[data-action="restore-archive"]'));
    expect(argsOf("RestoreArchivedMemory")).toEqual([["/s/.archive/20250304-050607.000-old.md"]]);

    await click($('[data-action="edit-doc"]'));
    await type($('[data-field="doc"]'), "# Project\n\nUse spaces.");
    await click($('[data-action="save-doc"]'));
    await act(settle);
    expect(argsOf("SaveDoc")).toEqual([["/w/AGENTS.md", "# Project\n\nUse spaces."]]);
    expect(root.querySelector("[data-doc-editor]")).toBeNull();
  });

  it("shows a refusal", async () => {
    fake.answer("Forget", () => {
      throw new Error("CAPABILITY_UNAVAILABLE: Remote Memory is not available in V1");
    });
    await mount();
    await click(queryIn($('[data-memory-fact="project/deploy"]'), '[data-action="forget"]'));
    await act(settle);
    expect($("[data-memory-error]").textContent).toBe("CAPABILITY_UNAVAILABLE: Remote Memory is not available in V1");
  });

  it("shows the unavailable state without facts or forms", async () => {
    fake.answer("Memory", () => ({ ...view, available: false, facts: [] }));
    await mount();
    expect(root.querySelector("[data-memory-unavailable]")).not.toBeNull();
    expect(root.querySelector("[data-memory-fact]")).toBeNull();
  });
});
