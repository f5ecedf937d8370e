import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readGeneralSettings, readStartupSettings } from "../../api/settingsView";
import { setTransport } from "../../bridge";
import { currentLocale, setLocale } from "../../i18n";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn, settle } from "../../testing";
import {
  applyDesktopLanguage,
  applyStartupAppearance,
  applyStartupSettings,
  configWarnings,
  loadStartupSettings,
  onConfigWarnings,
  reportTrayLocale,
} from "../startupSettings";
import { ConfigFileSection } from "./ConfigFileSection";
import { LanguageSection } from "./LanguageSection";
import { ModelsSection } from "./ModelsSection";
import { NetworkSection, proxyURLHasPassword } from "./NetworkSection";
import { PermissionsSection } from "./PermissionsSection";
import { PreferencesSection } from "./PreferencesSection";
import { SandboxSection } from "./SandboxSection";
import { GeneralSettingsProvider } from "./shared";
import { StatusBarSection } from "./StatusBarSection";

let root: HTMLElement;
let fake: FakeTransport;
let view: Record<string, unknown>;

function settingsView(): Record<string, unknown> {
  return {
    defaultModel: "local/m1",
    plannerModel: "",
    subagentModel: "",
    subagentEffort: "",
    autoPlan: "off",
    providers: [
      { name: "local", added: true, models: ["m1", "m2"] },
      { name: "spare", added: false, models: ["x"] },
    ],
    officialProviders: [],
    providerPresets: [],
    permissions: { mode: "ask", allow: ["read_file"], ask: [], deny: [] },
    sandbox: {
      bash: "enforce",
      network: false,
      workspaceRoot: "",
      allowWrite: ["/tmp/a"],
      effectiveWorkspaceRoot: "/w",
      effectiveWriteRoots: ["/w", "/tmp/a"],
      shell: "auto",
      effectiveShell: "bash",
    },
    network: {
      proxyMode: "custom",
      proxyUrl: "",
      noProxy: "",
      proxy: { type: "socks5", server: "127.0.0.1", port: 1080, username: "me", password: "s3cret" },
    },
    agent: {
      temperature: 0.2,
      maxSteps: 0,
      plannerMaxSteps: 0,
      maxSubagentDepth: 2,
      maxSubagentConcurrency: 6,
      maxParallelWriters: 3,
      systemPrompt: "",
      coldResumePrune: true,
      reasoningLanguage: "auto",
    },
    desktopLanguage: "",
    desktopCurrency: "",
    desktopLayoutStyle: "workbench",
    closeBehavior: "background",
    displayMode: "standard",
    statusBarStyle: "text",
    statusBarItems: ["model", "cost"],
    defaultToolApprovalMode: "auto",
    checkUpdates: true,
    updateChannel: "stable",
    telemetry: true,
    metrics: true,
    expandThinking: false,
    conversationWidth: "standard",
    configPath: "/home/u/.kestovan/config.toml",
    providerKinds: ["openai"],
    autoApproveTools: false,
    bypass: false,
  };
}

async function mountSections() {
  await mountWithBridge(
    <GeneralSettingsProvider>
      <ConfigFileSection />
      <ModelsSection />
      <PermissionsSection />
      <SandboxSection />
      <NetworkSection />
      <PreferencesSection />
      <StatusBarSection />
      <LanguageSection />
    </GeneralSettingsProvider>,
    root,
    fake,
    3,
  );
}

const section = (name: string) => queryIn(root, `[data-settings-section="${name}"]`);
const callsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

// Lets a change run to its end: the call, the view read again, the busy flag dropped.
async function done() {
  for (let i = 0; i < 4; i++) await act(settle);
}

async function pick(el: HTMLElement, value: string) {
  await act(() => {
    (el as HTMLSelectElement).value = value;
    el.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await done();
}

async function press(el: HTMLElement) {
  await click(el);
  await done();
}

async function type(el: HTMLElement, value: string) {
  await act(() => {
    (el as HTMLInputElement).value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

beforeEach(() => {
  setLocale("en");
  root = newTestRoot();
  view = settingsView();
  fake = new FakeTransport().answer("Settings", () => view);
  setTransport(fake);
});

afterEach(() => {
  dropTestRoot(root);
  vi.restoreAllMocks();
});

describe("the general settings sections", () => {
  it("read the view once and show every section from it", async () => {
    await mountSections();
    expect(callsOf("Settings")).toHaveLength(1);
    const models = [...section("models").querySelectorAll<HTMLOptionElement>('[data-setting="default-model"] option')];
    expect(models.map((o) => o.value)).toEqual(["local/m1", "local/m2"]);
    expect(queryIn(root, '[data-rule="read_file"]').textContent).toContain("read_file");
    expect(queryIn(root, '[data-setting="network-password"]').getAttribute("type")).toBe("password");
    expect((queryIn(root, '[data-status-item="cost"]') as HTMLInputElement).checked).toBe(true);
    expect((queryIn(root, '[data-status-item="balance"]') as HTMLInputElement).checked).toBe(false);
    expect(queryIn(root, "[data-effective-shell]").textContent).toContain("bash");
    expect(queryIn(root, "[data-config-path]").textContent).toBe("/home/u/.kestovan/config.toml");
    expect(root.querySelector("[data-config-load-error]")).toBeNull();
  });

  it("save a picked choice and read the view again", async () => {
    await mountSections();
    view = { ...settingsView(), permissions: { mode: "deny", allow: [], ask: [], deny: [] } };
    await pick(queryIn(root, '[data-setting="permission-mode"]'), "deny");
    expect(callsOf("SetPermissionMode")).toEqual([["deny"]]);
    expect(callsOf("Settings")).toHaveLength(2);
    expect((queryIn(root, '[data-setting="permission-mode"]') as HTMLSelectElement).value).toBe("deny");

    await pick(queryIn(root, '[data-setting="close-behavior"]'), "quit");
    await press(queryIn(root, '[data-setting="metrics"]'));
    await pick(queryIn(root, '[data-setting="desktop-language"]'), "");
    expect(callsOf("SetCloseBehavior")).toEqual([["quit"]]);
    expect(callsOf("SetDesktopMetrics")).toEqual([[false]]);
    expect(callsOf("SetDesktopLanguage")).toEqual([["auto"]]);
  });

  it("show a refusal in its own section and keep the saved values", async () => {
    fake.answer("AddPermissionRule", () => {
      throw new Error('invalid permission rule "(rm)" (want "ToolName" or "ToolName(glob)")');
    });
    await mountSections();
    await pick(queryIn(root, '[data-setting="rule-list"]'), "deny");
    await type(queryIn(root, '[data-setting="rule"]'), "(rm)");
    await press(queryIn(root, '[data-action="add-rule"]'));
    expect(callsOf("AddPermissionRule")).toEqual([["deny", "(rm)"]]);
    expect(section("permissions").querySelector('[role="alert"]')?.textContent).toContain("invalid permission rule");
    expect(section("models").querySelector('[role="alert"]')).toBeNull();
    expect(queryIn(root, '[data-rule-list="deny"]').querySelectorAll("[data-rule]")).toHaveLength(0);
    // The typed rule stays for a correction.
    expect((queryIn(root, '[data-setting="rule"]') as HTMLInputElement).value).toBe("(rm)");

    await press(queryIn(root, '[data-rule="read_file"] [data-action="remove-rule"]'));
    expect(callsOf("RemovePermissionRule")).toEqual([["allow", "read_file"]]);
  });

  it("send the typed groups whole", async () => {
    await mountSections();
    await type(queryIn(root, '[data-setting="sandbox-allow-write"]'), " /tmp/a \n\n/tmp/b");
    await press(queryIn(root, '[data-action="save-sandbox"]'));
    expect(callsOf("SetSandbox")).toEqual([["enforce", false, "", [" /tmp/a ", "", "/tmp/b"], "auto"]]);

    await type(queryIn(root, '[data-setting="network-port"]'), "8080");
    await press(queryIn(root, '[data-action="save-network"]'));
    expect(callsOf("SetNetwork")).toEqual([["custom", "", "", "socks5", "127.0.0.1", 8080, "me", "s3cret"]]);

    await type(queryIn(root, '[data-setting="subagent-concurrency"]'), "4");
    await type(queryIn(root, '[data-setting="parallel-writers"]'), "10");
    await press(queryIn(root, '[data-action="save-subagent-limits"]'));
    expect(callsOf("SetMaxSubagentConcurrency")).toEqual([[4]]);
    expect(callsOf("SetMaxParallelWriters")).toEqual([[10]]);
  });

  it("mask a proxy URL that carries a password and show what the shell stored after a save", async () => {
    const withURL = (proxyUrl: string, noProxy = "") => ({
      ...settingsView(),
      network: { proxyMode: "custom", proxyUrl, noProxy, proxy: { type: "http", server: "", port: 0 } },
    });
    view = withURL("http://user:pa55@proxy:3128");
    await mountSections();
    const url = () => queryIn(root, '[data-setting="network-proxyUrl"]') as HTMLInputElement;
    expect([url().type, url().getAttribute("autocomplete"), url().value]).toEqual([
      "password",
      "off",
      "http://user:pa55@proxy:3128",
    ]);
    expect(new XMLSerializer().serializeToString(root)).not.toContain("pa55");
    // Left alone, the stored URL goes back as it was; the shell stores the list trimmed.
    await type(queryIn(root, '[data-setting="network-noProxy"]'), " a, b ");
    view = withURL("http://user:pa55@proxy:3128", "a,b");
    await press(queryIn(root, '[data-action="save-network"]'));
    expect(callsOf("SetNetwork")[0]?.slice(0, 3)).toEqual(["custom", "http://user:pa55@proxy:3128", " a, b "]);
    expect((queryIn(root, '[data-setting="network-noProxy"]') as HTMLInputElement).value).toBe("a,b");

    const cases: [string, boolean][] = [
      ["http://proxy:3128", false],
      ["http://user@proxy:3128", false],
      ["http://user:@proxy:3128", false],
      ["socks5://u:p@127.0.0.1:1080", true],
      ["http://u:p%40ss@proxy", true],
      ["http://proxy/a:b@c", false],
    ];
    for (const [u, want] of cases) expect(proxyURLHasPassword(u), u).toBe(want);
    view = withURL("http://proxy:3128");
    await press(queryIn(root, '[data-action="save-network"]'));
    expect(url().type).toBe("text");
  });

  it("add and remove status bar items in the chosen order", async () => {
    await mountSections();
    await press(queryIn(root, '[data-status-item="balance"]'));
    expect(callsOf("SetStatusBarItems")).toEqual([[["model", "cost", "balance"]]]);
    await press(queryIn(root, '[data-status-item="model"]'));
    expect(callsOf("SetStatusBarItems")[1]).toEqual([["cost"]]);
  });

  it("say why the file could not be read", async () => {
    view = { ...settingsView(), configPath: "", loadError: "config: toml: line 1" };
    await mountSections();
    expect(queryIn(root, "[data-config-load-error]").textContent).toContain("config: toml: line 1");
    expect(root.querySelector("[data-config-path]")).toBeNull();
    await press(queryIn(root, '[data-action="open-config"]'));
    expect(callsOf("OpenUserConfigPath")).toHaveLength(1);
  });
});

describe("the settings readers", () => {
  it("read missing keys as the shell's defaults", () => {
    const s = readGeneralSettings({});
    expect(s.permissions).toEqual({ mode: "ask", allow: [], ask: [], deny: [] });
    expect(s.agent.maxSubagentConcurrency).toBe(6);
    expect(s.agent.coldResumePrune).toBe(true);
    expect(s.checkUpdates && s.telemetry && s.metrics).toBe(true);
    expect(s.network.proxy.type).toBe("socks5");
    expect(s.modelChoices).toEqual([]);
    expect(s.loadError).toBe("");
    expect(readStartupSettings({ configWarnings: "x" }).configWarnings).toEqual([]);
  });
});

describe("the start-up settings", () => {
  afterEach(() => {
    const el = document.documentElement;
    delete el.dataset.displayMode;
    delete el.dataset.layoutStyle;
    delete el.dataset.conversationWidth;
  });

  it("apply the language and layout before the first paint", async () => {
    fake.answer("DesktopStartupSettings", () => ({
      desktopLanguage: "zh",
      desktopLayoutStyle: "classic",
      displayMode: "compact",
      conversationWidth: "full",
      configWarnings: ["last good copy used"],
    }));
    await mountWithBridge(null, root, fake);
    const s = await loadStartupSettings();
    expect(s?.configWarnings).toEqual(["last good copy used"]);
    expect(currentLocale()).toBe("zh-Hans");
    const el = document.documentElement;
    expect([el.dataset.layoutStyle, el.dataset.displayMode, el.dataset.conversationWidth]).toEqual([
      "classic",
      "compact",
      "full",
    ]);
  });

  it("paint with the defaults when the shell does not answer", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    fake.answer("DesktopStartupSettings", () => {
      throw new Error("gone");
    });
    await mountWithBridge(null, root, fake);
    expect(await loadStartupSettings()).toBeNull();
    const never = { send: () => new Promise<unknown>(() => undefined), listen: () => undefined, close: () => undefined };
    setTransport(never);
    expect(await loadStartupSettings(5)).toBeNull();
  });

  it("apply an answer that comes after the wait, unless a newer choice was applied", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const answers: ((v: unknown) => void)[] = [];
    const slow = {
      send: (callJSON: string) =>
        (JSON.parse(callJSON) as { op: string }).op === "DesktopStartupSettings"
          ? new Promise<unknown>((resolve) => answers.push(resolve))
          : Promise.resolve("null"),
      listen: () => undefined,
      close: () => undefined,
    };
    setTransport(slow);
    const seen: (readonly string[])[] = [];
    const off = onConfigWarnings((w) => seen.push(w));
    const record = JSON.stringify({ desktopLanguage: "zh", displayMode: "compact", configWarnings: ["late"] });

    expect(await loadStartupSettings(5)).toBeNull();
    expect(currentLocale()).toBe("en");
    await act(() => {
      answers[0]?.(record);
    });
    await act(settle);
    expect(currentLocale()).toBe("zh-Hans");
    expect(document.documentElement.dataset.displayMode).toBe("compact");
    expect(configWarnings()).toEqual(["late"]);

    // The user picked a language while the answer was on its way: the answer is stale.
    setLocale("en");
    expect(await loadStartupSettings(5)).toBeNull();
    applyDesktopLanguage("en");
    await act(() => {
      answers[1]?.(record);
    });
    await act(settle);
    off();
    expect(currentLocale()).toBe("en");
    expect(seen).toEqual([["late"]]);
    applyStartupSettings(readStartupSettings({ desktopLanguage: "en" }));
  });

  it("choose the catalogue for the configured language", () => {
    const cases: [string, string, string][] = [
      ["en", "zh-TW", "en"],
      ["zh", "en-US", "zh-Hans"],
      ["zh", "zh-Hant-HK", "zh-Hant"],
      ["", "zh-TW", "zh-Hant"],
      ["", "fr-FR", "en"],
    ];
    for (const [language, system, want] of cases) {
      applyDesktopLanguage(language, system);
      expect(currentLocale(), `${language} on ${system}`).toBe(want);
    }
    applyStartupAppearance({ displayMode: "compact" });
    expect(document.documentElement.dataset.displayMode).toBe("compact");
    expect(document.documentElement.dataset.layoutStyle).toBeUndefined();
  });

  it("report the system locale at start and on every change", async () => {
    await mountWithBridge(null, root, fake);
    const stop = reportTrayLocale();
    window.dispatchEvent(new Event("languagechange"));
    await act(settle);
    stop();
    window.dispatchEvent(new Event("languagechange"));
    await act(settle);
    expect(callsOf("SetTrayLocale")).toEqual([[navigator.language], [navigator.language]]);
  });
});
