import { describe, expect, it } from "vitest";
import { readActiveTarget, readProviderTrustPrompt, readWorkbenchTargetState } from "./workbench";

describe("workbench target views", () => {
  it("read the event's reconnect hint from its capitalised keys, and the call's from lower-case ones", () => {
    const hint = { hostId: "box", workspace: "/srv/app", label: "dev@box" };
    const event = readWorkbenchTargetState({
      state: "disconnected",
      kind: "local",
      identityGen: 4,
      requestSeq: 7,
      error: "Remote transport closed; reconnect to resume the Host session.",
      reconnect: { HostID: "box", Workspace: "/srv/app", Label: "dev@box" },
    });
    expect(event).toEqual({
      state: "disconnected",
      kind: "local",
      identityGen: 4,
      requestSeq: 7,
      error: "Remote transport closed; reconnect to resume the Host session.",
      reconnect: hint,
    });
    expect(readActiveTarget({ kind: "local", identityGen: 4, requestSeq: 7, reconnect: hint }).reconnect).toEqual(hint);
    // Each reader takes only its own spelling.
    expect(readWorkbenchTargetState({ state: "connected", kind: "ssh", reconnect: hint })?.reconnect.hostId).toBe("");
    expect(readActiveTarget({ kind: "ssh", reconnect: { HostID: "box" } }).reconnect.hostId).toBe("");
  });

  it("leave out the empty keys of an event, and read none without a state", () => {
    const s = readWorkbenchTargetState({ state: "connecting", kind: "local", hostId: "", workspace: "", error: "" });
    expect(s).toEqual({ state: "connecting", kind: "local", identityGen: 0, requestSeq: 0, reconnect: { hostId: "", workspace: "", label: "" } });
    expect(readWorkbenchTargetState({ kind: "ssh" })).toBeNull();
    expect(readWorkbenchTargetState(null)).toBeNull();
  });

  it("read a trust question with its references, and none without a host id", () => {
    const raw = { hostId: "box", host: "dev@box", keyType: "ssh-ed25519", fingerprint: "SHA256:x", workspace: "/w", providerRefs: ["a/m", 3, "b/n"], warning: "w" };
    expect(readProviderTrustPrompt(raw)?.providerRefs).toEqual(["a/m", "b/n"]);
    expect(readProviderTrustPrompt({ ...raw, hostId: "" })).toBeNull();
    expect(readProviderTrustPrompt(null)).toBeNull();
  });
});
