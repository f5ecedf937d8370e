import { afterEach, describe, expect, it } from "vitest";
import { setTransport, startBridge } from "../bridge";
import { FakeTransport } from "../testing";
import { ConversationStore } from "./store";

afterEach(() => {
  setTransport(null);
});

describe("conversation store", () => {
  it("takes the epoch of a \"runtime:rebuilt\" notice in place of the tab's old one", () => {
    const fake = new FakeTransport();
    setTransport(fake);
    startBridge(fake);
    const store = new ConversationStore();
    const detach = store.attach();
    const notice = (epoch: string, text: string) => {
      fake.emit(["agent:event", { tabId: "t1", runtimeEpoch: epoch, kind: "notice", text }]);
    };
    store.applyView("t1", "e1", false, store.epochs.mark());
    notice("e1", "before");
    fake.emit(["runtime:rebuilt", "t1", "e2"]);
    // The old runtime's late events are dropped; the new one's count.
    notice("e1", "late");
    notice("e2", "after");
    const texts = store.get("t1").items.map((i) => (i.type === "notice" ? i.text : i.type));
    expect(texts).toEqual(["before", "after"]);
    expect(store.epochs.epoch("t1")).toBe("e2");
    // A listing asked for before the notice does not bring the old epoch back.
    store.applyView("t1", "e1", false, 0);
    expect(store.epochs.epoch("t1")).toBe("e2");
    detach();
  });

  it("empties a tab's conversation on reset and leaves the others", () => {
    const store = new ConversationStore();
    store.addUserTurn("t1", "a");
    store.addUserTurn("t2", "b");
    store.reset("t1");
    expect([store.get("t1").items.length, store.get("t2").items.length]).toEqual([0, 1]);
  });
});
