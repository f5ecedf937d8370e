import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLocale } from "../i18n";
import { setTransport } from "../bridge";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn, settle } from "../testing";
import { CapabilityDiagnosticsSection } from "./CapabilityDiagnostics";

let root: HTMLElement;
let fake: FakeTransport;

const note = {
  severity: "info",
  code: "mcp.runtime_unavailable",
  subsystem: "mcp",
  message: "no active session Host; showing static configuration only",
  remediation: "Open or select a workspace chat tab, then refresh with session runtime enabled",
  settings_tab: "mcp",
};

function report(runtime: boolean) {
  return {
    schema_version: 1,
    root: "<workspace>",
    live: false,
    summary: { errors: 1, warnings: 0, infos: runtime ? 1 : 0 },
    instructions: { docs: [{ path: "<workspace>/AGENTS.md", scope: "project", depth: 0, order: 1 }] },
    skills: { roots: [], entries: [{ name: "<b>s</b>", path: "~/s/SKILL.md", status: "winner" }] },
    commands: { roots: [], entries: [] },
    hooks: { entries: [], sources: [] },
    plugins: { packages: [] },
    mcp: { servers: [] },
    issues: [{ severity: "error", code: "skill.parse", subsystem: "skills", name: "bad", message: "cannot read <i>x</i>" }, ...(runtime ? [note] : [])],
  };
}

beforeEach(() => {
  setLocale("en");
  root = newTestRoot();
  fake = new FakeTransport().answer("CapabilityDiagnostics", (args) => report(args[0] === true));
  // The section reads as soon as it is shown: the bridge is there first, as in the page.
  setTransport(fake);
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const reads = () => fake.calls.filter((c) => c.op === "CapabilityDiagnostics").map((c) => c.args);

describe("capability diagnostics", () => {
  it("shows the counts, the issues with their remedy and the sections; the runtime switch asks again", async () => {
    await mountWithBridge(<CapabilityDiagnosticsSection />, root, fake);
    expect(reads()).toEqual([[false]]);
    expect($("[data-diagnostics-summary]").textContent).toBe("1 errors, 0 warnings, 0 notes");
    expect($("[data-issue='skill.parse']").getAttribute("data-severity")).toBe("error");
    expect($("[data-issue='skill.parse'] .diagnostics-message").textContent).toBe("cannot read <i>x</i>");
    expect(root.querySelector("[data-issue='mcp.runtime_unavailable']")).toBeNull();
    expect($("[data-diagnostics-section=skills] h3").textContent).toBe("Skills (1)");
    expect($("[data-diagnostics-section=skills] [data-entry]").textContent).toContain("<b>s</b>");
    expect(root.querySelector("b, i")).toBeNull();

    const toggle = $("[data-diagnostics-runtime]") as HTMLInputElement;
    await act(() => {
      toggle.checked = true;
      toggle.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await act(settle);
    expect(reads()).toEqual([[false], [true]]);
    expect($("[data-diagnostics-summary]").textContent).toBe("1 errors, 0 warnings, 1 notes");
    const shown = $("[data-issue='mcp.runtime_unavailable']");
    expect(shown.textContent).toContain("no active session Host; showing static configuration only");
    expect(queryIn(shown, "[data-remediation]").textContent).toBe(note.remediation);
  });

  it("shows a failed read and reads again on refresh", async () => {
    fake.answer("CapabilityDiagnostics", () => {
      throw new Error("bridge: unknown operation \"CapabilityDiagnostics\"");
    });
    await mountWithBridge(<CapabilityDiagnosticsSection />, root, fake);
    expect($("[data-settings-section-error]").textContent).toBe('bridge: unknown operation "CapabilityDiagnostics"');
    fake.answer("CapabilityDiagnostics", () => ({ ...report(false), issues: [], summary: {} }));
    await click($("[data-action=refresh-diagnostics]"));
    expect(root.querySelector("[data-settings-section-error]")).toBeNull();
    expect($("[data-diagnostics-summary]").textContent).toBe("0 errors, 0 warnings, 0 notes");
    expect($("[data-diagnostics-no-issues]").textContent).toBe("No issues found.");
    expect(reads()).toHaveLength(2);
  });
});
