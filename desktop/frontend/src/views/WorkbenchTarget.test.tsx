import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, settle } from "../testing";
import { ProviderTrustDialog } from "./ProviderTrustDialog";
import { WorkbenchBanner, WorkbenchSwitcher } from "./WorkbenchTarget";

let root: HTMLElement;
let fake: FakeTransport;
let active: unknown;
let hint: unknown;
let lastWorkspace: Record<string, string>;

const host = (id: string, defaultWorkspace = "") => ({ id, label: id, host: `${id}.example`, port: 22, user: "dev", defaultWorkspace });
const eventHint = { HostID: "box", Workspace: "/srv/app", Label: "dev@box" };
const target = (state: string, extra: Record<string, unknown> = {}) => ({
  state,
  kind: "local",
  identityGen: 2,
  requestSeq: 3,
  reconnect: eventHint,
  ...extra,
});
const trustAsk = {
  hostId: "box",
  host: "dev@box",
  keyType: "ssh-ed25519",
  fingerprint: "SHA256:abc",
  workspace: "/srv/app",
  providerRefs: ["orcalume/m1", "other/m2"],
  warning: "This remote host will consume your local model API quota through the Provider Broker until disconnect. API keys never leave this machine.",
};

beforeEach(() => {
  setLocale("en");
  active = { kind: "local", identityGen: 1, requestSeq: 0, reconnect: { hostId: "", workspace: "", label: "" } };
  hint = { hostId: "", workspace: "", label: "" };
  lastWorkspace = {};
  fake = new FakeTransport()
    .answer("WorkbenchActiveTarget", () => active)
    .answer("WorkbenchLastRemoteHint", () => hint)
    .answer("WorkbenchPendingProviderTrust", () => null)
    .answer("RemoteHosts", () => [host("box", "/default"), host("lab", "/lab/default")])
    .answer("RemoteLastWorkspace", ([id]) => lastWorkspace[id as string] ?? "");
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const q = (id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const must = (id: string) => {
  const el = q(id);
  if (!el) throw new Error(`no ${id}`);
  return el;
};
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function mount() {
  await mountWithBridge(
    <div>
      <WorkbenchSwitcher />
      <WorkbenchBanner />
      <ProviderTrustDialog />
    </div>,
    root,
    fake,
    2,
  );
}

async function emit(name: string, payload: unknown) {
  await act(() => {
    fake.emit([name, payload]);
  });
  await act(settle);
}

async function openDialog() {
  await click(must("workbench-switcher"));
  await click(must("workbench-connect-open"));
  await act(settle);
}

async function setValue(el: HTMLElement, value: string, kind: "input" | "change") {
  await act(() => {
    (el as HTMLInputElement).value = value;
    el.dispatchEvent(new Event(kind, { bubbles: true }));
  });
  await act(settle);
}

describe("WorkbenchSwitcher", () => {
  it("shows the target read at mount, then follows the events", async () => {
    active = { kind: "ssh", hostId: "box", workspace: "/srv/app", identityGen: 2, requestSeq: 1, reconnect: { hostId: "box", workspace: "/srv/app", label: "" } };
    await mount();
    expect(must("workbench-switcher-label").textContent).toBe("box · /srv/app");
    expect(must("workbench-switcher").dataset.kind).toBe("ssh");
    await emit("remote:workbench-target", target("disconnected"));
    expect(must("workbench-switcher-label").textContent).toBe("Local");
    // A plain switch to local is no loss: no banner.
    expect(q("workbench-disconnected-banner")).toBeNull();
  });

  it("drops an announcement whose counters are older than the state it already shows", async () => {
    await mount();
    await emit("remote:workbench-target", target("connected", { kind: "ssh", hostId: "box", workspace: "/srv/app", identityGen: 5, requestSeq: 7 }));
    // A transport loss announced first, then the connect's own late "connected" of older counters.
    await emit("remote:workbench-target", target("disconnected", { identityGen: 6, requestSeq: 8, error: "lost" }));
    await emit("remote:workbench-target", target("connected", { kind: "ssh", hostId: "box", workspace: "/srv/app", identityGen: 5, requestSeq: 7 }));
    expect(must("workbench-switcher-label").textContent).toBe("Local");
    expect(must("workbench-banner-error").textContent).toBe("lost");
  });

  it("keeps a read that answers after an event from undoing the event", async () => {
    const read = fake.hold("WorkbenchActiveTarget");
    await mount();
    await emit("remote:workbench-target", target("connected", { kind: "ssh", hostId: "lab", workspace: "/w" }));
    await act(() => {
      read.finish({ kind: "local", identityGen: 1, requestSeq: 0, reconnect: {} });
    });
    await act(settle);
    expect(must("workbench-switcher-label").textContent).toBe("lab · /w");
  });

  it("offers switch to local and disconnect only for a remote target", async () => {
    await mount();
    await click(must("workbench-switcher"));
    expect(q("workbench-switch-local")).toBeNull();
    expect(q("workbench-disconnect")).toBeNull();
    await emit("remote:workbench-target", target("connected", { kind: "ssh", hostId: "box", workspace: "/srv/app" }));
    await click(must("workbench-switch-local"));
    expect(fake.ops()).toContain("WorkbenchSwitchLocal");
    fake.answer("WorkbenchDisconnectRemote", () => {
      throw new Error("cannot disconnect while a remote turn is running");
    });
    await click(must("workbench-switcher"));
    await click(must("workbench-disconnect"));
    expect(must("workbench-switcher-error").textContent).toContain("cannot disconnect while a remote turn is running");
  });

  it("shows background activity while local is active, switches back on click, and clears it on connect", async () => {
    await mount();
    await emit("remote:workbench-target", target("background_activity", { error: "Remote session has background activity." }));
    const badge = must("workbench-activity-badge");
    expect(badge.title).toBe("Remote session has background activity.");
    expect(badge.textContent).toContain("dev@box");
    await click(badge);
    expect(argsOf("WorkbenchConnectRemote")).toEqual([["box", "/srv/app"]]);
    await emit("remote:workbench-target", target("connected", { kind: "ssh", hostId: "box", workspace: "/srv/app" }));
    expect(q("workbench-activity-badge")).toBeNull();
  });
});

describe("WorkbenchBanner", () => {
  it("shows a lost target's text as sent, reconnects with the hint, and can be dismissed", async () => {
    await mount();
    const text = "Remote transport closed; reconnect to resume the Host session.";
    await emit("remote:workbench-target", target("disconnected", { error: text }));
    expect(must("workbench-banner-error").textContent).toBe(text);
    expect(must("workbench-banner-reconnect").textContent).toBe("Reconnect dev@box");
    fake.answer("WorkbenchConnectRemote", () => {
      throw new Error("remote connection already in progress");
    });
    await click(must("workbench-banner-reconnect"));
    expect(argsOf("WorkbenchConnectRemote")).toEqual([["box", "/srv/app"]]);
    // A refusal that came with no event still shows.
    expect(must("workbench-banner-error").textContent).toBe("remote connection already in progress");
    await click(must("workbench-banner-dismiss"));
    expect(q("workbench-disconnected-banner")).toBeNull();
  });

  it("sends one reconnect for a double click while the first is on its way", async () => {
    await mount();
    await emit("remote:workbench-target", target("disconnected", { error: "lost" }));
    const held = fake.hold("WorkbenchConnectRemote");
    await click(must("workbench-banner-reconnect"));
    await click(must("workbench-banner-reconnect"));
    expect(held.waiting()).toBe(1);
    await act(() => {
      held.finish(null);
    });
    await act(settle);
    await click(must("workbench-banner-reconnect"));
    expect(argsOf("WorkbenchConnectRemote")).toHaveLength(2);
  });

  it("offers no reconnect without a hint, and goes once the remote is connected again", async () => {
    await mount();
    await emit("remote:workbench-target", target("disconnected", { error: "boom", reconnect: { HostID: "", Workspace: "", Label: "" } }));
    expect(q("workbench-disconnected-banner")).not.toBeNull();
    expect(q("workbench-banner-reconnect")).toBeNull();
    await emit("remote:workbench-target", target("connected", { kind: "ssh", hostId: "box", workspace: "/srv/app" }));
    expect(q("workbench-disconnected-banner")).toBeNull();
  });
});

describe("WorkbenchConnectDialog", () => {
  it.each<[string, Record<string, string>, unknown, string, string]>([
    ["the workspace last opened on the host", { box: "/last" }, { hostId: "box", workspace: "/hinted", label: "" }, "box", "/last"],
    ["the hint's workspace for the hinted host", {}, { hostId: "box", workspace: "/hinted", label: "" }, "box", "/hinted"],
    ["the host's default workspace", {}, { hostId: "", workspace: "", label: "" }, "box", "/default"],
    ["the hinted host chosen first", {}, { hostId: "lab", workspace: "/lab/w", label: "" }, "lab", "/lab/w"],
  ])("prefills %s", async (_name, last, h, wantHost, wantWorkspace) => {
    lastWorkspace = last;
    hint = h;
    await mount();
    await openDialog();
    expect((must("workbench-connect-host") as HTMLSelectElement).value).toBe(wantHost);
    expect((must("workbench-connect-workspace") as HTMLInputElement).value).toBe(wantWorkspace);
  });

  it("refills the workspace for a newly chosen host and connects with the trimmed values", async () => {
    lastWorkspace = { lab: "/lab/last" };
    await mount();
    await openDialog();
    await setValue(must("workbench-connect-host"), "lab", "change");
    expect((must("workbench-connect-workspace") as HTMLInputElement).value).toBe("/lab/last");
    await setValue(must("workbench-connect-workspace"), "  /lab/other ", "input");
    await click(must("workbench-connect-submit"));
    expect(argsOf("WorkbenchConnectRemote")).toEqual([["lab", "/lab/other"]]);
    expect(q("workbench-connect-dialog")).toBeNull();
  });

  it("keeps what was typed when the host's prefill answers later", async () => {
    const last = fake.hold("RemoteLastWorkspace");
    await mount();
    await openDialog();
    await setValue(must("workbench-connect-workspace"), "/typed", "input");
    await act(() => {
      last.finish("/remembered");
    });
    await act(settle);
    expect((must("workbench-connect-workspace") as HTMLInputElement).value).toBe("/typed");
  });

  it("reconnects through the hint's shortcut", async () => {
    hint = { hostId: "box", workspace: "/srv/app", label: "dev@box" };
    await mount();
    await openDialog();
    expect(must("workbench-connect-reconnect").textContent).toBe("Reconnect dev@box");
    await click(must("workbench-connect-reconnect"));
    expect(argsOf("WorkbenchConnectRemote")).toEqual([["box", "/srv/app"]]);
  });

  it("is disabled while connecting, and a declined trust question shows the connect's error as is", async () => {
    const connect = fake.hold("WorkbenchConnectRemote");
    fake.answer("WorkbenchResolveProviderTrust", () => null);
    await mount();
    await openDialog();
    await click(must("workbench-connect-submit"));
    await emit("remote:workbench-target", target("connecting"));
    expect((must("workbench-connect-submit") as HTMLButtonElement).disabled).toBe(true);
    expect(must("workbench-switcher").dataset.connecting).toBe("");
    await emit("remote:provider-trust", trustAsk);
    await click(must("provider-trust-decline"));
    expect(argsOf("WorkbenchResolveProviderTrust")).toEqual([[false]]);
    expect(q("provider-trust-dialog")).toBeNull();
    const declined = 'provider trust declined for host "box"';
    await act(() => {
      connect.fail(new Error(declined));
    });
    await emit("remote:workbench-target", target("disconnected", { error: declined }));
    expect(must("workbench-connect-error").textContent).toBe(declined);
    expect((must("workbench-connect-submit") as HTMLButtonElement).disabled).toBe(false);
  });
  it("is free again once its connect call ended, even when no closing event came", async () => {
    const connect = fake.hold("WorkbenchConnectRemote");
    await mount();
    await openDialog();
    await click(must("workbench-connect-submit"));
    await emit("remote:workbench-target", target("connecting"));
    await act(() => {
      connect.fail(new Error("remote target is busy; cancel the turn before switching hosts"));
    });
    await act(settle);
    expect(must("workbench-connect-error").textContent).toBe("remote target is busy; cancel the turn before switching hosts");
    expect((must("workbench-connect-submit") as HTMLButtonElement).disabled).toBe(false);
    expect(must("workbench-switcher").dataset.connecting).toBeUndefined();
  });
});

describe("ProviderTrustDialog", () => {
  it("comes back from the waiting question after a reload, and allowing answers true", async () => {
    fake.answer("WorkbenchPendingProviderTrust", () => trustAsk);
    fake.answer("WorkbenchResolveProviderTrust", () => null);
    await mount();
    expect(must("provider-trust-host").textContent).toBe("dev@box");
    expect(must("provider-trust-key-type").textContent).toBe("ssh-ed25519");
    expect(must("provider-trust-fingerprint").textContent).toBe("SHA256:abc");
    expect(must("provider-trust-workspace").textContent).toBe("/srv/app");
    expect([...must("provider-trust-refs").querySelectorAll("li")].map((li) => li.dataset.ref)).toEqual(["orcalume/m1", "other/m2"]);
    expect(must("provider-trust-warning").textContent).toBe(trustAsk.warning);
    await click(must("provider-trust-allow"));
    expect(argsOf("WorkbenchResolveProviderTrust")).toEqual([[true]]);
    expect(q("provider-trust-dialog")).toBeNull();
  });

  it("closes on a stale answer, and shows any other refusal", async () => {
    fake.answer("WorkbenchPendingProviderTrust", () => trustAsk);
    fake.answer("WorkbenchResolveProviderTrust", () => {
      throw new Error("disk full");
    });
    await mount();
    await click(must("provider-trust-allow"));
    expect(must("provider-trust-dialog").textContent).toContain("disk full");
    fake.answer("WorkbenchResolveProviderTrust", () => {
      throw new Error("no pending provider trust prompt");
    });
    await click(must("provider-trust-decline"));
    expect(q("provider-trust-dialog")).toBeNull();
  });

  it("closes when a connect ends and the shell no longer holds the question, not before", async () => {
    let pending: unknown = null;
    fake.answer("WorkbenchPendingProviderTrust", () => pending);
    await mount();
    pending = trustAsk;
    await emit("remote:provider-trust", trustAsk);
    expect(q("provider-trust-dialog")).not.toBeNull();
    // A "connecting" or an event while the question still waits keeps it.
    await emit("remote:workbench-target", target("connecting"));
    await emit("remote:workbench-target", target("disconnected", { error: "Remote transport closed; reconnect to resume the Host session." }));
    expect(q("provider-trust-dialog")).not.toBeNull();
    pending = null;
    await emit("remote:workbench-target", target("connected", { kind: "ssh", hostId: "box", workspace: "/srv/app" }));
    expect(q("provider-trust-dialog")).toBeNull();
  });
});
