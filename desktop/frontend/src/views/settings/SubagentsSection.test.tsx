import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../../bridge";
import { setLocale } from "../../i18n";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn, settle } from "../../testing";
import { GeneralSettingsProvider } from "./shared";
import { editableProfile, SubagentsSection } from "./SubagentsSection";

let root: HTMLElement;
let fake: FakeTransport;
let confirmAnswer: boolean;

const reviewer = {
  name: "reviewer",
  description: "Reviews diffs.",
  scope: "project",
  runAs: "subagent",
  enabled: true,
  model: "local/m1",
  allowedTools: ["read_file"],
  readOnly: true,
  color: "teal",
  invocationMode: "manual",
  body: "You review.",
  configuredEffort: "high",
};
// A subagent skill written by hand: listed, not editable here.
const handMade = { name: "auto", description: "Runs alone.", scope: "global", runAs: "subagent", enabled: true };

function settingsView(): Record<string, unknown> {
  return {
    defaultModel: "local/m1",
    providers: [{ name: "local", added: true, models: ["m1", "m2"] }],
    agent: {},
  };
}

const callsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function done() {
  for (let i = 0; i < 4; i++) await act(settle);
}

async function type(el: HTMLElement, value: string) {
  await act(() => {
    (el as HTMLInputElement).value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function pick(el: HTMLElement, value: string) {
  await act(() => {
    (el as HTMLSelectElement).value = value;
    el.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await done();
}

async function check(el: HTMLElement) {
  await act(() => {
    (el as HTMLInputElement).checked = !(el as HTMLInputElement).checked;
    el.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

async function mount() {
  await mountWithBridge(
    <GeneralSettingsProvider>
      <SubagentsSection />
    </GeneralSettingsProvider>,
    root,
    fake,
    4,
  );
}

beforeEach(() => {
  setLocale("en");
  root = newTestRoot();
  confirmAnswer = true;
  fake = new FakeTransport()
    .answer("Settings", () => settingsView())
    .answer("SkillsSettings", () => ({
      skills: [reviewer, handMade, { name: "lint", description: "", scope: "global", runAs: "", enabled: true }],
      skillRoots: [],
    }))
    .answer("AvailableSubagentTools", () => [{ name: "read_file", description: "Read" }, { name: "grep", description: "Search" }])
    .answer("ConfirmAction", () => confirmAnswer)
    .answer("CreateSubagentProfile", () => "/h/skills/fresh/SKILL.md");
  setTransport(fake);
});

afterEach(() => {
  dropTestRoot(root);
  vi.restoreAllMocks();
});

describe("the subagents section", () => {
  it("tells which profiles the page may edit", () => {
    expect(editableProfile(reviewer)).toBe(true);
    expect(editableProfile(handMade)).toBe(false);
    expect(editableProfile({ ...reviewer, scope: "custom" })).toBe(false);
    expect(editableProfile({ ...reviewer, runAs: "" })).toBe(false);
  });

  it("lists the subagent skills and offers editing only for the page's own", async () => {
    await mount();
    const rows = [...root.querySelectorAll<HTMLElement>("[data-profile]")];
    expect(rows.map((r) => r.dataset.profile)).toEqual(["reviewer", "auto"]);
    expect(rows[0]?.querySelector('[data-action="edit-profile"]')).not.toBeNull();
    expect(rows[1]?.querySelector('[data-action="edit-profile"]')).toBeNull();
    expect((queryIn(root, '[data-setting="profile-effort-reviewer"]') as HTMLSelectElement).value).toBe("high");

    // The configuration's model and effort for a profile are saved as picked.
    await pick(queryIn(root, '[data-setting="profile-model-reviewer"]'), "local/m2");
    await pick(queryIn(root, '[data-setting="profile-effort-auto"]'), "low");
    expect(callsOf("SetSubagentProfileModel")).toEqual([["reviewer", "local/m2"]]);
    expect(callsOf("SetSubagentProfileEffort")).toEqual([["auto", "low"]]);
  });

  it("creates from the form, and edits a profile under its own name and scope", async () => {
    await mount();
    await type(queryIn(root, '[data-profile-field="name"]'), "fresh");
    await type(queryIn(root, '[data-profile-field="description"]'), "New one.");
    await type(queryIn(root, '[data-profile-field="systemPrompt"]'), "Be brief.");
    await check(queryIn(root, '[data-profile-tool="grep"]'));
    await pick(queryIn(root, '[data-setting="profile-form-scope"]'), "project");
    await click(queryIn(root, '[data-action="save-profile"]'));
    await done();
    expect(callsOf("CreateSubagentProfile")).toEqual([
      [
        {
          name: "fresh",
          description: "New one.",
          systemPrompt: "Be brief.",
          color: "",
          model: "",
          effort: "",
          allowedTools: ["grep"],
          readOnly: true,
          scope: "project",
        },
      ],
    ]);
    // The list is read again, the form emptied.
    expect(callsOf("SkillsSettings").length).toBeGreaterThan(1);
    expect((queryIn(root, '[data-profile-field="name"]') as HTMLInputElement).value).toBe("");

    await click(queryIn(root, '[data-profile="reviewer"] [data-action="edit-profile"]'));
    expect(queryIn(root, "[data-subagent-form]").dataset.subagentForm).toBe("edit");
    await type(queryIn(root, '[data-profile-field="description"]'), "Reviews more.");
    await click(queryIn(root, '[data-action="save-profile"]'));
    await done();
    const updates = callsOf("UpdateSubagentProfile");
    expect(updates).toHaveLength(1);
    expect(updates[0]?.slice(0, 2)).toEqual(["reviewer", "project"]);
    expect(updates[0]?.[2]).toMatchObject({
      description: "Reviews more.",
      systemPrompt: "You review.",
      color: "teal",
      model: "local/m1",
      allowedTools: ["read_file"],
    });
  });

  it("deletes only after the user confirms, and shows a refusal", async () => {
    await mount();
    confirmAnswer = false;
    await click(queryIn(root, '[data-profile="reviewer"] [data-action="delete-profile"]'));
    await done();
    expect(callsOf("ConfirmAction")).toHaveLength(1);
    expect(callsOf("DeleteSubagentProfile")).toEqual([]);

    confirmAnswer = true;
    fake.answer("DeleteSubagentProfile", () => {
      throw new Error('"reviewer" not found');
    });
    await click(queryIn(root, '[data-profile="reviewer"] [data-action="delete-profile"]'));
    await done();
    expect(callsOf("DeleteSubagentProfile")).toEqual([["reviewer", "project"]]);
    expect(queryIn(root, '[data-settings-section="subagents"] [role="alert"]').textContent).toBe('"reviewer" not found');
  });

  it("tries the form's profile, can stop a running try, and shows its answer or error", async () => {
    await mount();
    // The try stays pending until the test ends it.
    let finish: (json: string) => void = () => {};
    let fail: (err: Error) => void = () => {};
    const send = fake.send.bind(fake);
    vi.spyOn(fake, "send").mockImplementation((json: string) => {
      const { op, args } = JSON.parse(json) as { op: string; args: unknown[] };
      if (op !== "TrySubagentProfile") return send(json);
      fake.calls.push({ op, args });
      return new Promise((resolve, reject) => {
        finish = resolve;
        fail = reject;
      });
    });
    await type(queryIn(root, '[data-profile-field="systemPrompt"]'), "Be brief.");
    await type(queryIn(root, '[data-try-field="task"]'), "look around");
    const cancel = queryIn(root, '[data-action="cancel-try"]') as HTMLButtonElement;
    expect(cancel.disabled).toBe(false);
    await click(queryIn(root, '[data-action="run-try"]'));
    expect(queryIn(root, "[data-subagent-try]").dataset.subagentTry).toBe("running");
    expect((queryIn(root, '[data-action="run-try"]') as HTMLButtonElement).disabled).toBe(true);
    const tries = callsOf("TrySubagentProfile");
    expect(tries).toHaveLength(1);
    expect(tries[0]?.[0]).toBe("look around");
    expect(tries[0]?.[1]).toMatchObject({ systemPrompt: "Be brief." });

    await click(cancel);
    expect(callsOf("CancelTrySubagentProfile")).toEqual([[]]);
    await act(() => {
      finish(JSON.stringify("All clear."));
    });
    await done();
    expect(queryIn(root, "[data-try-answer]").textContent).toBe("All clear.");
    expect(root.querySelector("[data-try-error]")).toBeNull();

    await click(queryIn(root, '[data-action="run-try"]'));
    await act(() => {
      fail(new Error("another try run is still in progress — cancel it or wait for it to finish"));
    });
    await done();
    expect(queryIn(root, "[data-try-error]").textContent).toContain("another try run");
    expect(root.querySelector("[data-try-answer]")).toBeNull();
    expect((queryIn(root, '[data-action="run-try"]') as HTMLButtonElement).disabled).toBe(false);
  });

  it("offers Stop after a refusal for a try already running, and stops its own try when it goes", async () => {
    const tries = fake.hold("TrySubagentProfile");
    fake.answer("CancelTrySubagentProfile", () => null);
    await mount();
    await type(queryIn(root, '[data-profile-field="systemPrompt"]'), "Be brief.");
    await type(queryIn(root, '[data-try-field="task"]'), "look around");

    // A try another view started holds the slot: this one is refused, and Stop can end the other.
    await click(queryIn(root, '[data-action="run-try"]'));
    await act(() => {
      tries.fail(new Error("another try run is still in progress — cancel it or wait for it to finish"));
    });
    await done();
    const stop = queryIn(root, '[data-action="cancel-try"]') as HTMLButtonElement;
    expect(stop.disabled).toBe(false);
    await click(stop);
    expect(callsOf("CancelTrySubagentProfile")).toEqual([[]]);

    // Its own try still running when the page goes is stopped.
    await click(queryIn(root, '[data-action="run-try"]'));
    expect(tries.waiting()).toBe(1);
    await act(() => {
      render(null, root);
    });
    expect(callsOf("CancelTrySubagentProfile")).toEqual([[], []]);
  });

  it("does not stop a try when the page goes with none of its own running", async () => {
    fake.answer("CancelTrySubagentProfile", () => null);
    fake.answer("TrySubagentProfile", () => "Done.");
    await mount();
    await type(queryIn(root, '[data-profile-field="systemPrompt"]'), "Be brief.");
    await type(queryIn(root, '[data-try-field="task"]'), "look around");
    await click(queryIn(root, '[data-action="run-try"]'));
    await done();
    expect(queryIn(root, "[data-try-answer]").textContent).toBe("Done.");
    await act(() => {
      render(null, root);
    });
    expect(callsOf("CancelTrySubagentProfile")).toEqual([]);
  });
});
