import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { readBotSettings } from "../api/bots";
import { startBridge, setTransport } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, newTestRoot, queryIn, settle } from "../testing";
import { BotSettingsSection, connectionRuntimeId } from "./BotSettingsSection";

let root: HTMLElement;
let fake: FakeTransport;
// What the shell has stored: the bot section of the settings view.
let stored: Record<string, unknown>;
let secrets: Set<string>;

const connection = (extra: Record<string, unknown>) => ({
  id: "",
  provider: "feishu",
  domain: "lark",
  label: "",
  enabled: true,
  status: "running",
  model: "",
  toolApprovalMode: "ask",
  workspaceRoot: "",
  access: { enabled: false, allowAll: false, pairingEnabled: false, users: [], groups: [], approvers: [], admins: [] },
  credential: { appId: "a", appSecretEnv: "FS", accountId: "", tokenEnv: "", secretSet: false },
  sessionMappings: [],
  lastError: "",
  createdAt: "",
  updatedAt: "",
  ...extra,
});

function botRecord() {
  const base = readBotSettings({
    enabled: false,
    toolApprovalMode: "ask",
    maxSteps: 25,
    routes: [{ platform: "qq", chatId: "42", model: "m2" }],
    allowlist: { enabled: true, qqUsers: ["u1", "u2"], feishuAdmins: ["boss"] },
    qq: { appSecretEnv: "QQ_BOT_APP_SECRET", secretSet: secrets.has("QQ_BOT_APP_SECRET") },
    feishu: { domain: "feishu", appSecretEnv: "FEISHU_BOT_APP_SECRET", mode: "webhook", webhookPort: 8080 },
    weixin: { accountId: "default", tokenEnv: "WEIXIN_BOT_TOKEN" },
    connections: [connection({}), connection({ id: "named", provider: "qq", label: "Team", lastError: "offline" })],
  });
  return { ...base, ...stored, qq: { ...base.qq, secretSet: secrets.has(base.qq.appSecretEnv) } };
}

beforeEach(() => {
  setLocale("en");
  stored = {};
  secrets = new Set();
  fake = new FakeTransport()
    .answer("Settings", () => ({ defaultModel: "", bot: botRecord() }))
    .answer("SetBotSettings", (args) => {
      // The shell stores the settings trimmed.
      const sent = args[0] as Record<string, unknown>;
      stored = { ...sent, model: String(sent.model).trim() };
      return null;
    })
    .answer("SetBotSecret", (args) => {
      secrets.add(String(args[0]));
      return null;
    })
    .answer("ClearBotSecret", (args) => {
      secrets.delete(String(args[0]));
      return null;
    })
    .answer("SetBotConnectionToolApprovalMode", (args) => {
      if (args[0] === "named") throw new Error('connection "named" not found');
      return null;
    });
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function mount() {
  await act(() => {
    render(<BotSettingsSection reloadMs={0} />, root);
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

async function choose(el: HTMLElement, value: string) {
  await act(() => {
    (el as HTMLSelectElement).value = value;
    el.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

async function check(el: HTMLElement) {
  await act(() => {
    (el as HTMLInputElement).click();
  });
}

describe("bot settings section", () => {
  it("saves the edited settings whole, keeping what the page does not edit", async () => {
    await mount();
    expect(($('[data-field="max-steps"]') as HTMLInputElement).value).toBe("25");
    await check($('[data-field="enabled"]'));
    await type($('[data-field="model"]'), " local/m1 ");
    await choose($('[data-field="qq-tool-approval-mode"]'), "yolo");
    await choose($('[data-field="feishu-domain"]'), "lark");
    await type($('[data-field="allowlist-qqUsers"]'), "u1, u3");
    await type($('[data-field="feishu-webhook-port"]'), "9000");
    await click($('[data-action="save-bots"]'));
    await act(settle);

    const [[sent]] = argsOf("SetBotSettings") as [[ReturnType<typeof botRecord>]];
    expect(sent.enabled).toBe(true);
    expect(sent.model).toBe(" local/m1 ");
    expect(sent.qq.toolApprovalMode).toBe("yolo");
    expect(sent.feishu.domain).toBe("lark");
    expect(sent.feishu.webhookPort).toBe(9000);
    expect(sent.allowlist.qqUsers).toEqual(["u1", "u3"]);
    expect(sent.allowlist.feishuAdmins).toEqual(["boss"]);
    expect(sent.routes).toEqual([expect.objectContaining({ platform: "qq", chatId: "42", model: "m2" })]);
    expect(sent.connections.map(connectionRuntimeId)).toEqual(["feishu-lark", "named"]);
    expect($("[data-bots-saved]").textContent).toBe("Bot settings saved.");
    // Read again: the page shows what the shell now holds, not what was typed.
    expect(($('[data-field="model"]') as HTMLInputElement).value).toBe("local/m1");
  });

  it("keeps edits not saved yet across reads and follows the stored values while unedited", async () => {
    await mount();
    const model = () => ($('[data-field="model"]') as HTMLInputElement).value;
    const maxSteps = () => ($('[data-field="max-steps"]') as HTMLInputElement).value;
    // Unedited: a read with other values shows them.
    stored = { model: "from-disk" };
    await act(() => {
      fake.emit(["agent:ready", {}]);
    });
    await act(settle);
    expect(model()).toBe("from-disk");

    await type($('[data-field="max-steps"]'), "40");
    stored = { model: "changed-again", maxSteps: 30 };
    // A stored secret and a shell event both read the section again.
    await type(queryIn($('[data-bot-secret="qq"]'), '[data-field="secret"]'), "x");
    await click(queryIn($('[data-bot-secret="qq"]'), '[data-action="store-secret"]'));
    await act(settle);
    await act(() => {
      fake.emit(["agent:ready", {}]);
    });
    await act(settle);
    expect(queryIn($('[data-bot-secret="qq"]'), "[data-badge]").textContent).toBe("Secret set");
    expect(maxSteps()).toBe("40");
    expect(model()).toBe("from-disk");

    // A refused save keeps the edits too.
    fake.answer("SetBotSettings", () => {
      throw new Error("bot: max steps too large");
    });
    await click($('[data-action="save-bots"]'));
    await act(settle);
    expect($("[data-bots-error]").textContent).toContain("max steps too large");
    expect(maxSteps()).toBe("40");
  });

  it("masks the verification token like the secrets", async () => {
    stored = { feishu: { ...botRecord().feishu, verificationToken: "vt-123" } };
    await mount();
    const token = $('[data-field="feishu-verification-token"]') as HTMLInputElement;
    expect([token.type, token.getAttribute("autocomplete"), token.value]).toEqual(["password", "off", "vt-123"]);
    expect(new XMLSerializer().serializeToString(root)).not.toContain("vt-123");
  });

  it("stores and clears a secret under the stored variable name, never in the settings", async () => {
    await mount();
    const qq = $('[data-bot-secret="qq"]');
    expect(queryIn(qq, "[data-badge]").textContent).toBe("No secret");
    expect((queryIn(qq, '[data-action="store-secret"]') as HTMLButtonElement).disabled).toBe(true);
    await type(queryIn(qq, '[data-field="secret"]'), " s3cret ");
    await click(queryIn(qq, '[data-action="store-secret"]'));
    await act(settle);
    expect(argsOf("SetBotSecret")).toEqual([["QQ_BOT_APP_SECRET", " s3cret "]]);
    expect((queryIn($('[data-bot-secret="qq"]'), '[data-field="secret"]') as HTMLInputElement).value).toBe("");
    expect(queryIn($('[data-bot-secret="qq"]'), "[data-badge]").textContent).toBe("Secret set");

    await click($('[data-action="save-bots"]'));
    await act(settle);
    expect(JSON.stringify(argsOf("SetBotSettings"))).not.toContain("s3cret");

    await click(queryIn($('[data-bot-secret="qq"]'), '[data-action="clear-secret"]'));
    await act(settle);
    expect(argsOf("ClearBotSecret")).toEqual([["QQ_BOT_APP_SECRET"]]);
    expect(queryIn($('[data-bot-secret="qq"]'), "[data-badge]").textContent).toBe("No secret");
  });

  it("changes one connection's mode at once by its runtime id and shows a refusal", async () => {
    await mount();
    await choose(queryIn($('[data-bot-connection="feishu-lark"]'), "select"), "auto");
    await act(settle);
    expect(argsOf("SetBotConnectionToolApprovalMode")).toEqual([["feishu-lark", "auto"]]);
    expect(argsOf("SetBotSettings")).toEqual([]);
    expect($('[data-bot-connection="named"]').textContent).toContain("Team");
    expect($("[data-bot-connection-error]").textContent).toBe("offline");

    await choose(queryIn($('[data-bot-connection="named"]'), "select"), "yolo");
    await act(settle);
    expect($("[data-bots-error]").textContent).toContain('connection "named" not found');
  });

  it("reads a missing or mistyped record as empty settings with lists", () => {
    const v = readBotSettings({ maxSteps: "9", routes: {}, allowlist: { qqUsers: [1, "a"] }, qq: null });
    expect(v.maxSteps).toBe(0);
    expect(v.routes).toEqual([]);
    expect(v.allowlist.qqUsers).toEqual(["a"]);
    expect(v.allowlist.weixinGroups).toEqual([]);
    expect(v.qq.access.users).toEqual([]);
    expect(readBotSettings({ connections: [{ provider: " qq " }] }).connections.map(connectionRuntimeId)).toEqual(["qq"]);
  });
});
