import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport, startBridge } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, newTestRoot, queryIn, settle } from "../testing";
import { SkillsPanel } from "./SkillsPanel";

let root: HTMLElement;
let fake: FakeTransport;
let page: Record<string, unknown>;
let picked: string;

beforeEach(() => {
  setLocale("en");
  picked = "/home/u/my-skills";
  page = {
    skills: [
      {
        name: "code-review",
        description: "Reviews a change",
        scope: "project",
        runAs: "subagent",
        enabled: true,
        model: "small",
        configuredModel: "large",
        effort: "high",
        allowedTools: ["read", "grep"],
        invocation: "/code-review",
        body: "Review the diff.",
      },
      { name: "deploy", description: "Ships it", scope: "global", runAs: "inline", enabled: false },
    ],
    skillRoots: [
      {
        dir: "/w/.kestovan/skills",
        scope: "project",
        priority: 1,
        status: "ok",
        configured: false,
        removable: true,
        skills: 1,
        skillItems: [{ name: "code-review", description: "", scope: "project", runAs: "subagent", invocation: "/code-review" }],
      },
      {
        dir: "~/old-skills",
        scope: "custom",
        priority: 0,
        status: "inactive",
        configured: true,
        removable: true,
        skills: 0,
        warning: "configured in user config but not active in this workspace; project [skills].paths may override it",
      },
    ],
  };
  fake = new FakeTransport().answer("SkillsSettings", () => page).answer("PickSkillFolder", () => picked);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const reads = () => fake.ops().filter((op) => op === "SkillsSettings").length;
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function mountOpen() {
  await act(() => {
    render(<SkillsPanel reloadMs={0} activeKey="t1" />, root);
  });
  startBridge(fake);
  await act(settle);
  await click($(".sidebar-section-toggle"));
}

describe("skills page", () => {
  it("shows each skill with its state and overrides, and each folder with its order and state", async () => {
    await mountOpen();
    const review = $('[data-skill="code-review"]');
    expect(review.dataset.enabled).toBe("true");
    expect(queryIn(review, "[data-badge=subagent]").textContent).toBe("Subagent");
    expect(queryIn(review, "[data-override=model]").textContent).toBe("Model: large (configured)");
    expect(queryIn(review, "[data-override=effort]").textContent).toBe("Effort: high");
    expect(queryIn(review, "[data-allowed-tools]").textContent).toBe("Tools: read, grep");
    // The body of a subagent skill is not the page's to show.
    expect(root.textContent).not.toContain("Review the diff.");
    expect(queryIn($('[data-skill="deploy"]'), "[data-action=enabled]").getAttribute("aria-checked")).toBe("false");
    expect($('[data-skill="deploy"]').querySelector("[data-override]")).toBeNull();

    const project = $('[data-root="/w/.kestovan/skills"]');
    expect(queryIn(project, "[data-badge=priority]").textContent).toBe("#1");
    expect(queryIn(project, "[data-badge=root-ok]").textContent).toBe("OK");
    expect(project.querySelector("[data-badge=configured]")).toBeNull();
    expect(queryIn(project, "[data-skill-count]").textContent).toBe("1 skills");
    expect([...project.querySelectorAll(".mcp-tools li")].map((li) => li.textContent)).toEqual(["/code-review"]);
    const old = $('[data-root="~/old-skills"]');
    expect(old.querySelector("[data-badge=priority]")).toBeNull();
    expect(queryIn(old, "[data-badge=root-inactive]").textContent).toBe("Inactive");
    expect(queryIn(old, "[data-badge=configured]").textContent).toBe("configured");
    expect(queryIn(old, "[data-root-warning]").textContent).toContain("not active in this workspace");
  });

  it("switches skills and removes folders, reading the page again", async () => {
    await mountOpen();
    await click(queryIn($('[data-skill="code-review"]'), "[data-action=enabled]"));
    await click(queryIn($('[data-skill="deploy"]'), "[data-action=enabled]"));
    await click(queryIn($('[data-root="~/old-skills"]'), "[data-action=remove-folder]"));
    expect(argsOf("SetSkillEnabled")).toEqual([
      ["code-review", false],
      ["deploy", true],
    ]);
    expect(argsOf("RemoveSkillPath")).toEqual([["~/old-skills"]]);
    expect(reads()).toBe(4);
  });

  it.each<[string, string, string[][]]>([
    ["adds the folder picked", "/home/u/my-skills", [["/home/u/my-skills"]]],
    ["adds nothing when the dialog is cancelled", "", []],
  ])("%s", async (_, choice, added) => {
    picked = choice;
    await mountOpen();
    await click($("[data-action=add-folder]"));
    expect(argsOf("PickSkillFolder")).toEqual([[]]);
    expect(argsOf("AddSkillPath")).toEqual(added);
    expect(reads()).toBe(2);
  });

  it.each([
    ["refresh", "RefreshSkills"],
    ["reload-commands", "ReloadCommands"],
  ])("%s calls %s and shows a refusal", async (action, op) => {
    fake.answer(op, () => {
      throw new Error("wait for the current turn to finish, then retry");
    });
    await mountOpen();
    await click($(`[data-action="${action}"]`));
    expect(fake.ops()).toContain(op);
    expect($("[data-skills-error]").textContent).toBe("wait for the current turn to finish, then retry");
  });

  it("shows empty lists while the tab has no runtime", async () => {
    page = { skills: [], skillRoots: [] };
    await mountOpen();
    expect([...root.querySelectorAll(".sidebar-empty")].map((p) => p.textContent)).toEqual([
      "No skills.",
      "No skill folders.",
    ]);
  });
});
