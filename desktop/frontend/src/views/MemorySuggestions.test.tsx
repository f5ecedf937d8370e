import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn } from "../testing";
import { MemorySuggestions } from "./MemorySuggestions";

let root: HTMLElement;
let fake: FakeTransport;
let view: Record<string, unknown>;

const memory = {
  id: "memory-use-tabs-for-indentation",
  name: "use-tabs-for-indentation",
  title: "use tabs for indentation",
  description: "use tabs for indentation",
  type: "user",
  scope: "project",
  body: "use tabs for indentation\n\n**Why:** Suggested from recent local history (explicit remember request).",
  reason: "explicit remember request",
  evidence: ["s1: use tabs for indentation"],
};
const skill = {
  id: "skill-kestovan-pr-followup",
  name: "kestovan-pr-followup",
  description: "Review or update a Kestovan GitHub PR, address feedback, verify, and publish safely.",
  scope: "project",
  body: "# Pr Followup\n",
  reason: "recent history repeatedly touched PR review",
  evidence: ["s1: review the PR", "s2: update the PR"],
};

beforeEach(() => {
  setLocale("en");
  view = { memories: [memory], skills: [skill], generatedAt: "2025-03-04T05:06:07Z", available: true, source: "local-history" };
  fake = new FakeTransport()
    .answer("MemorySuggestions", () => view)
    .answer("MemorySuggestionsForTab", () => view);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);
const input = (el: HTMLElement, value: string) =>
  act(() => {
    (el as HTMLInputElement).value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });

describe("memory suggestions", () => {
  it("shows each suggestion with its reason and evidence", async () => {
    await mountWithBridge(<MemorySuggestions />, root, fake);
    const m = $(`[data-memory-suggestion="${memory.id}"]`);
    expect(queryIn(m, "[data-reason]").textContent).toBe("explicit remember request");
    expect([...m.querySelectorAll("[data-evidence]")].map((e) => e.textContent)).toEqual(memory.evidence);
    expect((queryIn(m, "[data-field=name]") as HTMLInputElement).value).toBe(memory.name);
    expect((queryIn(m, "[data-field=body]") as HTMLTextAreaElement).value).toBe(memory.body);
    const s = $(`[data-skill-suggestion="${skill.id}"]`);
    expect([...s.querySelectorAll("[data-evidence]")].map((e) => e.textContent)).toEqual(skill.evidence);
    expect(s.querySelector("[data-field=title]")).toBeNull();
    expect(argsOf("MemorySuggestions")).toEqual([[]]);
  });

  it("accepts the suggestions as edited, then reads the list again", async () => {
    fake.answer("AcceptMemorySuggestionForTab", () => "/state/memory/use-tabs.md");
    fake.answer("AcceptSkillSuggestionForTab", () => "/w/.kestovan/skills/kestovan-pr-followup/SKILL.md");
    await mountWithBridge(<MemorySuggestions tabId="t1" />, root, fake);
    const m = $(`[data-memory-suggestion="${memory.id}"]`);
    await input(queryIn(m, "[data-field=name]"), "Use Tabs");
    await input(queryIn(m, "[data-field=body]"), "Tabs, always.");
    view = { ...view, memories: [] };
    await click(queryIn(m, "[data-action=accept]"));
    expect(argsOf("AcceptMemorySuggestionForTab")).toEqual([["t1", { ...memory, name: "Use Tabs", body: "Tabs, always." }]]);
    expect($("[data-saved]").textContent).toBe("Saved: /state/memory/use-tabs.md");
    expect(root.querySelector("[data-memory-suggestion]")).toBeNull();

    const s = $(`[data-skill-suggestion="${skill.id}"]`);
    await input(queryIn(s, "[data-field=description]"), "Follow up on PRs.");
    view = { ...view, skills: [] };
    await click(queryIn(s, "[data-action=accept]"));
    expect(argsOf("AcceptSkillSuggestionForTab")).toEqual([["t1", { ...skill, description: "Follow up on PRs." }]]);
    expect(root.querySelector("[data-skill-suggestion]")).toBeNull();
    expect(root.querySelector("[data-none]")).not.toBeNull();
    expect(argsOf("MemorySuggestionsForTab")).toEqual([["t1"], ["t1"], ["t1"]]);
  });

  it("shows a refusal and keeps the suggestion", async () => {
    fake.answer("AcceptSkillSuggestion", () => {
      throw new Error("skill \"kestovan-pr-followup\" already exists at /w/.kestovan/skills");
    });
    await mountWithBridge(<MemorySuggestions />, root, fake);
    await click(queryIn($(`[data-skill-suggestion="${skill.id}"]`), "[data-action=accept]"));
    expect($("[data-error]").textContent).toContain("already exists");
    expect(root.querySelector(`[data-skill-suggestion="${skill.id}"]`)).not.toBeNull();
    expect(root.querySelector("[data-saved]")).toBeNull();
  });

  it("says when the tab has no memory", async () => {
    view = { memories: [], skills: [], generatedAt: "", available: false, source: "" };
    await mountWithBridge(<MemorySuggestions />, root, fake);
    expect(root.querySelector("[data-unavailable]")).not.toBeNull();
    expect(root.querySelector("[data-action=accept]")).toBeNull();
  });
});
