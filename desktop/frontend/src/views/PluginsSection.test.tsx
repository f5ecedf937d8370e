import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { PluginView } from "../api/plugins";
import { setTransport } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn, settle } from "../testing";
import { PluginsSection } from "./PluginsSection";

let root: HTMLElement;
let fake: FakeTransport;
let confirmAnswer: boolean;
let rows: PluginView[];

const ops: PluginView = {
  name: "ops",
  version: "1.0.0",
  source: "/src/ops",
  root: "/h/plugins/ops",
  manifestKind: "claude",
  enabled: true,
  skills: 1,
  commands: 2,
  hooks: 0,
  mcpServers: 1,
  agents: 1,
  commandDetails: [
    { name: "deploy", invocation: "/ops:deploy", shadowed: true },
    { name: "status", invocation: "/ops:status", shadowed: true, shadowedByPlugin: "other" },
  ],
  warnings: ["Stop hook is unavailable: no bash"],
};
const gone: PluginView = {
  name: "gone",
  root: "/gone",
  enabled: false,
  skills: 0,
  commands: 0,
  hooks: 0,
  mcpServers: 0,
  error: "no manifest found",
};

const planned = (planId: string) =>
  JSON.stringify({
    ok: true,
    status: "planned",
    planId,
    actions: [{ kind: "plugin", action: "install_plugin_package", status: "planned", name: "ops" }],
  });
const done = JSON.stringify({ ok: true, status: "done", applied: true, planId: "p1" });

beforeEach(() => {
  setLocale("en");
  confirmAnswer = true;
  rows = [gone, ops];
  fake = new FakeTransport()
    .answer("Plugins", () => rows)
    .answer("ConfirmAction", () => confirmAnswer)
    .answer("PlanPluginInstall", () => planned("p1"))
    .answer("InstallPlugin", () => done)
    .answer("PlanPluginUpdate", () => planned("u1"))
    .answer("UpdatePlugin", () => done);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function mount() {
  await mountWithBridge(<PluginsSection reloadMs={0} />, root, fake, 2);
}

async function type(el: HTMLElement, value: string) {
  await act(() => {
    (el as HTMLInputElement).value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function submit(el: HTMLElement) {
  await act(() => {
    el.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  });
  await act(settle);
}

describe("plugins section", () => {
  it("lists each package with its counts, warnings, errors and shadowed commands", async () => {
    await mount();
    const row = $('[data-plugin="ops"]');
    expect(queryIn(row, "[data-plugin-counts]").textContent).toBe("1 skills · 2 commands · 1 MCP servers · 1 agents");
    expect(queryIn(row, "[data-plugin-warning]").textContent).toBe("Stop hook is unavailable: no bash");
    const shadow = [...row.querySelectorAll("[data-plugin-command] [data-badge=shadowed]")].map((b) => b.textContent);
    expect(shadow).toEqual(["taken by your own command", "taken by the plugin other"]);
    expect(queryIn($('[data-plugin="gone"]'), "[data-plugin-error]").textContent).toBe("no manifest found");
    expect(root.querySelector('[data-plugin="gone"] [data-plugin-counts]')).toBeNull();
    // No recorded source: nothing to update from.
    expect((queryIn($('[data-plugin="gone"]'), '[data-action="plan-update"]') as HTMLButtonElement).disabled).toBe(true);
  });

  it("switches a package and removes it only once confirmed", async () => {
    fake.answer("SetPluginEnabled", () => null).answer("RemovePlugin", () => null);
    await mount();
    await click(queryIn($('[data-plugin="ops"]'), '[data-action="toggle-plugin"]'));
    expect(argsOf("SetPluginEnabled")).toEqual([["ops", false]]);
    confirmAnswer = false;
    await click(queryIn($('[data-plugin="ops"]'), '[data-action="remove-plugin"]'));
    expect(argsOf("RemovePlugin")).toEqual([]);
    confirmAnswer = true;
    await click(queryIn($('[data-plugin="ops"]'), '[data-action="remove-plugin"]'));
    expect(argsOf("RemovePlugin")).toEqual([["ops"]]);
    expect(argsOf("ConfirmAction")[0]?.[0]).toMatchObject({ destructive: true, message: "Remove the plugin ops?" });
  });

  it("shows a removal's refusal", async () => {
    fake.answer("RemovePlugin", () => {
      throw new Error("remove plugin \"ops\": lock plugin state: busy");
    });
    await mount();
    await click(queryIn($('[data-plugin="ops"]'), '[data-action="remove-plugin"]'));
    await act(settle);
    expect($("[data-plugins-error]").textContent).toBe('remove plugin "ops": lock plugin state: busy');
  });

  it("installs only the plan the user saw, and drops it when the inputs change", async () => {
    await mount();
    expect(root.querySelector('[data-action="apply-install"]')).toBeNull();
    await type($('[data-field="plugin-source"]'), " /src/ops ");
    await click($('[data-field="plugin-link"]'));
    await submit($("[data-plugin-install]"));
    expect(argsOf("PlanPluginInstall")).toEqual([["/src/ops", { link: true }]]);
    expect($('[data-plugin-plan="install"]').dataset.status).toBe("planned");
    expect(argsOf("InstallPlugin")).toEqual([]);

    // A changed source needs a new plan before anything can be installed.
    await type($('[data-field="plugin-source"]'), "/src/other");
    expect(root.querySelector('[data-action="apply-install"]')).toBeNull();
    await type($('[data-field="plugin-source"]'), "/src/ops");
    await submit($("[data-plugin-install]"));
    await click($('[data-action="apply-install"]'));
    expect(argsOf("InstallPlugin")).toEqual([["/src/ops", { link: true, planId: "p1" }]]);
    expect($('[data-plugin-plan="result"]').dataset.status).toBe("done");
  });

  it("offers no install for a plan that failed", async () => {
    fake.answer("PlanPluginInstall", () => JSON.stringify({ ok: false, status: "blocked", error: "not a plugin" }));
    await mount();
    await type($('[data-field="plugin-source"]'), "/src/x");
    await submit($("[data-plugin-install]"));
    expect($("[data-plan-error]").textContent).toBe("not a plugin");
    expect(($('[data-action="apply-install"]') as HTMLButtonElement).disabled).toBe(true);
  });

  it("updates from the plan it showed", async () => {
    await mount();
    await click(queryIn($('[data-plugin="ops"]'), '[data-action="plan-update"]'));
    expect(argsOf("PlanPluginUpdate")).toEqual([["ops"]]);
    await click($('[data-action="apply-update"]'));
    expect(argsOf("UpdatePlugin")).toEqual([["ops", "u1"]]);
  });

  it("shows what the package brings before the Install button", async () => {
    const reasons = [
      "installs a plugin package that can add skills, commands, hooks, and MCP servers",
      "registers shell hooks that execute during Kestovan sessions",
    ];
    fake.answer("PlanPluginInstall", () =>
      JSON.stringify({
        ok: true,
        status: "planned",
        planId: "p2",
        mode: "copy",
        actions: [
          {
            kind: "plugin",
            action: "install_plugin_package",
            status: "planned",
            name: "ops",
            riskLevel: "high",
            riskReasons: reasons,
            mode: "copy",
            skills: ["lint", "review"],
            skillCount: 2,
            commands: ["deploy"],
            commandCount: 1,
            agents: ["helper"],
            agentCount: 1,
            hookCount: 3,
            toolCount: 1,
            commit: "4f2c9e1",
            version: "2.1.0",
            compatibility: "partial",
          },
          // An MCP server's toolCount counts its tools, not servers: no package facts.
          { kind: "mcp", action: "add_mcp_server", status: "planned", name: "db", toolCount: 4 },
        ],
      }),
    );
    await mount();
    await type($('[data-field="plugin-source"]'), "https://example.invalid/ops.git");
    await submit($("[data-plugin-install]"));
    const facts = $('[data-plan-facts="ops"]');
    expect([...facts.querySelectorAll("[data-plan-risk]")].map((r) => r.textContent)).toEqual(reasons);
    expect(queryIn(facts, "[data-plan-counts]").textContent).toBe(
      "2 skills · 1 commands · 3 hooks · 1 MCP servers · 1 agents",
    );
    expect([...facts.querySelectorAll("[data-plan-names]")].map((n) => n.textContent)).toEqual([
      "Skills: lint, review",
      "Commands: deploy",
      "Agents: helper",
    ]);
    expect(queryIn(facts, "[data-plan-source-facts]").textContent).toBe("version 2.1.0 · commit 4f2c9e1 · copied");
    expect(queryIn(facts, "[data-badge]").textContent).toBe("partial");
    expect(root.querySelector('[data-plan-facts="db"]')).toBeNull();
    const install = $('[data-action="apply-install"]');
    expect(facts.compareDocumentPosition(install) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it.each([
    ["the source", async () => type($('[data-field="plugin-source"]'), "/src/other")],
    ["the name", async () => type($('[data-field="plugin-name"]'), "ops2")],
    ["an option", async () => click($('[data-field="plugin-replace"]'))],
  ])("drops a plan that answers after %s changed", async (_what, edit) => {
    const plans = fake.hold("PlanPluginInstall");
    await mount();
    await type($('[data-field="plugin-source"]'), "/src/ops");
    await submit($("[data-plugin-install]"));
    expect(plans.waiting()).toBe(1);
    await edit();
    await act(() => {
      plans.finish(planned("p1"));
    });
    await act(settle);
    expect(root.querySelector('[data-plugin-plan="install"]')).toBeNull();
    expect(root.querySelector('[data-action="apply-install"]')).toBeNull();

    // Asked again for the inputs as they are now, the plan is shown.
    await submit($("[data-plugin-install]"));
    await act(() => {
      plans.finish(planned("p2"));
    });
    await act(settle);
    expect($('[data-plugin-plan="install"]').dataset.status).toBe("planned");
  });

  it("shows the doctor's findings in the row", async () => {
    fake.answer("PluginDoctor", () => ({ ...ops, warnings: ["PreToolUse hook is unavailable: x"] }));
    await mount();
    await click(queryIn($('[data-plugin="ops"]'), '[data-action="doctor"]'));
    expect(queryIn($('[data-plugin-doctor="ops"]'), "[data-doctor-warning]").textContent).toBe(
      "PreToolUse hook is unavailable: x",
    );
  });
});
