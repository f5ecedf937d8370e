import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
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
// What the running bots report.
let runtime: Record<string, unknown>;
let watchers: Record<string, unknown>[];
// The diagnostic each connection id answers with (a connection without one: a refusal).
let diagnostics: Record<string, Record<string, unknown>>;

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
  runtime = { running: false, status: "blocked", message: "bot requires an allowlist", connections: 0, startedAt: "" };
  watchers = [];
  diagnostics = {};
  const diagnose = (id: unknown) => {
    const d = diagnostics[String(id)];
    if (!d) throw new Error("bridge: connection check unavailable");
    return d;
  };
  fake = new FakeTransport()
    .answer("BotRuntimeStatus", () => runtime)
    .answer("BotDesktopWatchers", () => watchers)
    .answer("DiagnoseBotConnection", ([id]) => diagnose(id))
    .answer("TestBotConnection", ([id]) => diagnose(id))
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

// A diagnostic as the shell answers it.
const diagnostic = (extra: Record<string, unknown>) => ({
  id: "named",
  label: "Team",
  status: "ok",
  message: "",
  messageId: "",
  phase: "config",
  code: "config_ok",
  reportKind: "",
  reportDetail: "",
  occurredAt: "2025-03-04T05:06:07+08:00",
  ...extra,
});

const row = (id: string) => $(`[data-testid="bot-connection-row"][data-connection-id="${id}"]`);
const inRow = (id: string, testId: string) => queryIn(row(id), `[data-testid="${testId}"]`);

describe("bots running in the desktop", () => {
  it("reads the status and the watching chats every 3 s while shown, and at once after a save", async () => {
    vi.useFakeTimers();
    try {
      await act(() => {
        render(<BotSettingsSection reloadMs={0} />, root);
      });
      startBridge(fake);
      const advance = (ms: number) =>
        act(async () => {
          await vi.advanceTimersByTimeAsync(ms);
        });
      await advance(0);
      const reads = () => argsOf("BotRuntimeStatus").length;
      const state = () => $('[data-testid="bot-runtime-state"]');
      expect(reads()).toBe(1);
      expect(state().dataset.state).toBe("blocked");
      expect($('[data-testid="bot-runtime-status"]').textContent).toContain("bot requires an allowlist");
      expect($('[data-testid="bot-runtime-status"]').querySelector("time")).toBeNull();
      expect($('[data-testid="bot-watchers"]').children).toHaveLength(0);

      runtime = {
        running: true,
        status: "degraded",
        message: "1 bot connection(s) running; 1 failed to start: start adapter qq: 401",
        connections: 1,
        startedAt: "2025-03-04T05:06:07+08:00",
      };
      watchers = [
        { platform: "feishu", connectionId: "named", domain: "lark", chatType: "dm", chatId: "oc_1" },
        { platform: "qq", connectionId: "qq", domain: "", chatType: "group", chatId: "g9" },
      ];
      await advance(2999);
      expect(reads()).toBe(1);
      await advance(1);
      expect(reads()).toBe(2);
      expect(state().dataset.state).toBe("degraded");
      expect(state().textContent).toBe("Partly running");
      const status = $('[data-testid="bot-runtime-status"]');
      expect(status.textContent).toContain("1 failed to start: start adapter qq: 401");
      expect(status.textContent).toContain("Connections: 1");
      expect(status.querySelector("time")?.getAttribute("datetime")).toBe("2025-03-04T05:06:07+08:00");
      const rows = [...root.querySelectorAll<HTMLElement>('[data-testid="bot-watcher-row"]')];
      expect(rows.map((r) => r.dataset.chatId)).toEqual(["oc_1", "g9"]);
      expect(rows[0]?.textContent).toContain("named (lark)");
      expect(argsOf("BotDesktopWatchers")).toHaveLength(2);

      // A save restarts the bots: their status is read without waiting for the next poll.
      await act(() => {
        $('[data-action="save-bots"]').dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
      });
      await advance(0);
      expect(argsOf("SetBotSettings")).toHaveLength(1);
      expect(reads()).toBe(3);

      // Not shown any more: no more reads.
      await act(() => {
        render(null, root);
      });
      await advance(10_000);
      expect(reads()).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it("diagnoses and tests a connection by its stored id and shows the outcome", async () => {
    diagnostics.named = diagnostic({
      status: "pending",
      phase: "install",
      code: "connection_not_connected",
      message: "连接还未完成。",
    });
    await mount();
    await click(inRow("named", "bot-connection-diagnose"));
    expect(argsOf("DiagnoseBotConnection")).toEqual([["named"]]);
    const shown = inRow("named", "bot-diagnostic");
    expect(shown.dataset.code).toBe("connection_not_connected");
    expect(shown.textContent).toContain("pending");
    expect(shown.textContent).toContain("连接还未完成。");
    expect(row("named").querySelector('[data-testid="bot-report-review"]')).toBeNull();

    diagnostics.named = diagnostic({
      phase: "send",
      code: "test_send_ok",
      message: "测试消息已发送。 Message ID: om_42",
      messageId: "om_42",
    });
    await type(inRow("named", "bot-connection-test-chat"), "oc_7");
    await click(inRow("named", "bot-connection-test"));
    expect(argsOf("TestBotConnection")).toEqual([["named", "oc_7"]]);
    expect(inRow("named", "bot-diagnostic").dataset.code).toBe("test_send_ok");
    expect(inRow("named", "bot-diagnostic").textContent).toContain("OK");
    expect(queryIn(row("named"), "[data-message-id]").textContent).toBe("Message ID: om_42");

    // The other connection has no id of its own: it is checked under that (empty) id, and a
    // refused call shows its text in its row only.
    await click(inRow("", "bot-connection-test"));
    expect(argsOf("TestBotConnection")[1]).toEqual(["", ""]);
    expect(queryIn(row(""), "[data-bot-check-error]").textContent).toContain("connection check unavailable");
    expect(row("named").querySelector("[data-bot-check-error]")).toBeNull();
  });

  it("shows the report of a check for review, and only for a check that has one", async () => {
    const detail = JSON.stringify({
      schemaVersion: 2,
      kind: "bot",
      label: "bot.feishu.lark.send",
      message: "Bot connection diagnostic\n\ncode: test_send_failed",
      errorMessage: "bot test message failed: timeout",
      topFrame: "bot.send",
      occurredAt: "2025-03-04T05:06:07+08:00",
    });
    diagnostics.named = diagnostic({
      status: "error",
      phase: "send",
      code: "test_send_failed",
      message: "timeout",
      reportKind: "bot",
      reportDetail: detail,
    });
    await mount();
    await click(inRow("named", "bot-connection-test"));
    expect(inRow("named", "bot-diagnostic").dataset.code).toBe("test_send_failed");

    await click(inRow("named", "bot-report-review"));
    const preview = inRow("named", "bot-report-preview").textContent;
    expect(preview).toContain('"label": "bot.feishu.lark.send"');
    expect(preview).toContain('"errorMessage": "bot test message failed: timeout"');
    expect(preview).toContain('"topFrame": "bot.send"');
    await click(inRow("named", "bot-report-cancel"));
    expect(root.querySelector('[data-testid="bot-report-dialog"]')).toBeNull();
    // The review stays on offer until the next check, which has none.
    expect(row("named").querySelector('[data-testid="bot-report-review"]')).not.toBeNull();
    diagnostics.named = diagnostic({ status: "ok", phase: "send", code: "test_send_ok", message: "sent" });
    await click(inRow("named", "bot-connection-test"));
    expect(row("named").querySelector('[data-testid="bot-report-review"]')).toBeNull();
  });
});
