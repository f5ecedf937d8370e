import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn, settle } from "../testing";
import { RemotePrompts } from "./RemotePrompts";

let root: HTMLElement;
let fake: FakeTransport;
let read: unknown[];

const hostKey = (hostId: string, sha256: string) => ({
  hostId,
  state: "pending_hostkey",
  fingerprint: { hostId, address: "127.0.0.1:2222", keyType: "ssh-ed25519", sha256 },
});
const secretAsk = (hostId: string, promptId: string, kind = "passphrase") => ({
  hostId,
  state: "pending_secret",
  secretPrompt: { promptId, hostId, host: "dev@box", kind, identity: "id_ed25519" },
});

beforeEach(() => {
  setLocale("en");
  read = [];
  fake = new FakeTransport().answer("RemoteConnectionStatuses", () => read);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
  vi.restoreAllMocks();
});

const $ = (sel: string) => queryIn(root, sel);
const dialog = () => root.querySelector<HTMLElement>('[role="dialog"]');
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function mount() {
  await mountWithBridge(<RemotePrompts />, root, fake);
}

async function status(...views: unknown[]) {
  await act(() => {
    fake.emit(...views.map((v) => ["remote:status", v]));
  });
  await act(settle);
}

async function type(el: HTMLElement, value: string) {
  await act(() => {
    (el as HTMLInputElement).value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("RemotePrompts", () => {
  it("shows a question already waiting when the page opens", async () => {
    read = [{ hostId: "other", state: "connected" }, hostKey("box", "SHA256:abc")];
    await mount();
    expect(dialog()?.dataset.testid).toBe("remote-hostkey-dialog");
    expect($('[data-testid="remote-hostkey-fingerprint"]').textContent).toBe("SHA256:abc");
    expect(dialog()?.textContent).toContain("127.0.0.1:2222");
    expect(dialog()?.textContent).toContain("ssh-ed25519");
    await click($('[data-testid="remote-hostkey-accept"]'));
    expect(argsOf("ConfirmRemoteHostKey")).toEqual([["box", true]]);
    expect(dialog()).toBeNull();
  });

  it("follows the status events: a question opens its dialog, a status that moves on closes it", async () => {
    await mount();
    expect(dialog()).toBeNull();
    await status(hostKey("box", "SHA256:abc"));
    expect(dialog()?.dataset.testid).toBe("remote-hostkey-dialog");
    // The client's "connecting" never reaches the page while a prompt waits; any other status
    // ends the question.
    await status({ hostId: "box", state: "stopped", error: "host key confirmation timed out" });
    expect(dialog()).toBeNull();

    // A reject answers false; the next question of the same host asks again.
    await status(hostKey("box", "SHA256:abc"));
    await click($('[data-testid="remote-hostkey-reject"]'));
    expect(argsOf("ConfirmRemoteHostKey")).toEqual([["box", false]]);
    expect(dialog()).toBeNull();
    await status(secretAsk("box", "ssh-secret-1"));
    expect(dialog()?.dataset.testid).toBe("remote-secret-dialog");
  });

  it("shows one question at a time, the newest first, the other once it is answered", async () => {
    await mount();
    await status(hostKey("a", "SHA256:aaa"), secretAsk("b", "ssh-secret-4"));
    expect(root.querySelectorAll('[role="dialog"]')).toHaveLength(1);
    expect(dialog()?.dataset.hostId).toBe("b");
    await click($('[data-testid="remote-secret-cancel"]'));
    expect(dialog()?.dataset.hostId).toBe("a");
  });

  it("keeps a status read at mount from reopening a question the events already ended", async () => {
    const statuses = fake.hold("RemoteConnectionStatuses");
    await mount();
    await status({ hostId: "box", state: "connected" });
    await act(() => {
      statuses.finish([hostKey("box", "SHA256:old")]);
    });
    await act(settle);
    expect(dialog()).toBeNull();
  });

  it("sends the secret once and holds it nowhere after: not in the input, the page or a log", async () => {
    const logs = (["log", "info", "warn", "error", "debug"] as const).map((m) => vi.spyOn(console, m));
    const answer = fake.hold("ConfirmRemoteSecret");
    await mount();
    await status(secretAsk("box", "ssh-secret-7"));
    expect($('[data-testid="remote-secret-kind"]').dataset.kind).toBe("passphrase");
    expect(dialog()?.textContent).toContain("dev@box");
    expect(dialog()?.textContent).toContain("id_ed25519");
    const input = $('[data-testid="remote-secret-input"]') as HTMLInputElement;
    expect(input.type).toBe("password");
    await type(input, "hunter2-secret");
    await click($('[data-testid="remote-secret-submit"]'));
    expect(argsOf("ConfirmRemoteSecret")).toEqual([["box", "ssh-secret-7", "hunter2-secret", true]]);
    // Cleared before the shell answered.
    expect(input.value).toBe("");
    expect(new XMLSerializer().serializeToString(root)).not.toContain("hunter2-secret");
    await act(() => {
      answer.finish(null);
    });
    await act(settle);
    expect(dialog()).toBeNull();
    // A new prompt starts with an empty input.
    await status(secretAsk("box", "ssh-secret-8", "password"));
    expect(($('[data-testid="remote-secret-input"]') as HTMLInputElement).value).toBe("");
    expect($('[data-testid="remote-secret-kind"]').dataset.kind).toBe("password");
    for (const spy of logs) expect(JSON.stringify(spy.mock.calls)).not.toContain("hunter2-secret");
  });

  it("cancels without the typed secret, and shows a refused answer until dismissed", async () => {
    fake.answer("ConfirmRemoteSecret", (args) => {
      if (args[1] === "ssh-secret-1") throw new Error("remote manager is closed");
      return null;
    });
    await mount();
    await status(secretAsk("box", "ssh-secret-1"));
    await type($('[data-testid="remote-secret-input"]'), "typed");
    await click($('[data-testid="remote-secret-cancel"]'));
    expect(argsOf("ConfirmRemoteSecret")).toEqual([["box", "ssh-secret-1", "", false]]);
    expect(dialog()?.textContent).toContain("remote manager is closed");
    await click($('[data-action="remote-prompt-dismiss"]'));
    expect(dialog()).toBeNull();
  });

  it.each([
    ["secret", 'no pending SSH credential prompt for "box"'],
    ["secret", 'SSH credential prompt already resolved for "box"'],
    ["hostkey", 'no pending host key confirmation for "box"'],
    ["hostkey", 'host key confirmation already resolved for "box"'],
  ])("closes a %s question the back end no longer holds (%s), showing the one behind it", async (kind, text) => {
    const op = kind === "secret" ? "ConfirmRemoteSecret" : "ConfirmRemoteHostKey";
    fake.answer(op, () => {
      throw new Error(text);
    });
    await mount();
    await status(secretAsk("live", "ssh-secret-2"));
    await status(kind === "secret" ? secretAsk("box", "ssh-secret-1") : hostKey("box", "SHA256:old"));
    expect(dialog()?.dataset.hostId).toBe("box");
    await click($(kind === "secret" ? '[data-testid="remote-secret-submit"]' : '[data-testid="remote-hostkey-accept"]'));
    expect(dialog()?.dataset.hostId).toBe("live");
    expect(dialog()?.textContent).not.toContain(text);
  });
});
