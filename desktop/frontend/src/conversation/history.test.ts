import { afterEach, describe, expect, it, vi } from "vitest";
import type { HistoryMessage, HistoryPage } from "../api/history";
import { setTransport, startBridge } from "../bridge";
import { FakeTransport, settle } from "../testing";
import { ConversationStore } from "./store";

afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

interface Asked {
  tabId: string;
  bound: number;
  size: number;
  answer: (page: HistoryPage | null) => Promise<void>;
  fail: () => Promise<void>;
}

// A store whose page requests wait until the test answers them.
function pagedStore() {
  const asked: Asked[] = [];
  const store = new ConversationStore(
    (tabId, bound, size) =>
      new Promise<HistoryPage | null>((resolve, reject) => {
        asked.push({
          tabId,
          bound,
          size,
          answer: async (page) => {
            resolve(page);
            await settle();
          },
          fail: async () => {
            reject(new Error("no"));
            await settle();
          },
        });
      }),
  );
  const last = (): Asked => {
    const a = asked.at(-1);
    if (!a) throw new Error("nothing asked");
    return a;
  };
  return { store, asked, last };
}

// A paged store fed by a scripted shell's events; event sends one "agent:event" of tab t1.
function attachedStore() {
  const fake = new FakeTransport();
  setTransport(fake);
  startBridge(fake);
  const paged = pagedStore();
  const detach = paged.store.attach();
  const event = (e: Record<string, unknown>) => {
    fake.emit(["agent:event", { tabId: "t1", ...e }]);
  };
  return { ...paged, fake, detach, event };
}

const user = (content: string): HistoryMessage => ({ role: "user", content });
const reply = (content: string): HistoryMessage => ({ role: "assistant", content });

// The page of turns [start, end) of total, each a user message "u<n>" and a reply "a<n>".
function page(start: number, end: number, total: number): HistoryPage {
  const messages: HistoryMessage[] = [];
  for (let i = start; i < end; i++) messages.push(user(`u${String(i)}`), reply(`a${String(i)}`));
  return { messages, startTurn: start, endTurn: end, totalTurns: total, hasOlder: start > 0 };
}

const shown = (store: ConversationStore, tabId = "t1") =>
  store.history(tabId).messages.map((m) => m.content);
const live = (store: ConversationStore, tabId = "t1") =>
  store.get(tabId).items.map((i) => (i.type === "user" || i.type === "assistant" ? i.text : i.type));

describe("history pages", () => {
  it("load the newest page when first shown and put older pages before it", async () => {
    const { store, asked, last } = pagedStore();
    const hide = store.showHistory("t1");
    expect(asked.map((a) => [a.tabId, a.bound, a.size])).toEqual([["t1", 0, 60]]);
    expect(store.history("t1").loading).toBe("newest");
    await last().answer(page(2, 4, 4));
    expect(shown(store)).toEqual(["u2", "a2", "u3", "a3"]);
    store.loadOlderHistory("t1");
    // One request at a time: a second ask while one is out changes nothing.
    store.loadOlderHistory("t1");
    expect(asked.map((a) => a.bound)).toEqual([0, 2]);
    expect(store.history("t1").loading).toBe("older");
    await last().answer(page(0, 2, 4));
    expect(shown(store)).toEqual(["u0", "a0", "u1", "a1", "u2", "a2", "u3", "a3"]);
    expect(store.history("t1")).toMatchObject({ startTurn: 0, endTurn: 4, hasOlder: false, loading: null });
    // Nothing older: no request. Shown again: no reload.
    store.loadOlderHistory("t1");
    hide();
    store.showHistory("t1");
    expect(asked).toHaveLength(2);
  });

  it("reload the newest page when an older one no longer ends where the view starts", async () => {
    const { store, asked, last } = pagedStore();
    store.showHistory("t1");
    await last().answer(page(3, 5, 5));
    store.loadOlderHistory("t1");
    // The session was rewound meanwhile: the shell answers with its newest turns.
    await last().answer(page(0, 2, 2));
    expect(asked.map((a) => a.bound)).toEqual([0, 3, 0]);
    await last().answer(page(0, 2, 2));
    expect(shown(store)).toEqual(["u0", "a0", "u1", "a1"]);
  });

  it("drop an answer asked for before a rebuild or before the view was hidden", async () => {
    const { store, asked, last, fake, detach } = attachedStore();
    store.showHistory("t1");
    const first = last();
    fake.emit(["runtime:rebuilt", "t1", "e2"]);
    // The new request waits for the one out; the stale answer is dropped and the next one goes.
    expect(asked).toHaveLength(1);
    await first.answer(page(0, 1, 1));
    expect(shown(store)).toEqual([]);
    expect(asked).toHaveLength(2);
    await last().answer(page(0, 2, 2));
    expect(shown(store)).toEqual(["u0", "a0", "u1", "a1"]);

    // Another tab switched to before its answer came: dropped, and loaded afresh when shown.
    const hide = store.showHistory("t2");
    const early = last();
    hide();
    await early.answer(page(0, 1, 1));
    expect(shown(store, "t2")).toEqual([]);
    expect(store.history("t2").loading).toBeNull();
    store.showHistory("t2");
    expect(last()).not.toBe(early);
    await last().answer(page(0, 1, 3));
    expect(shown(store, "t2")).toEqual(["u0", "a0"]);
    // The other tab's view is untouched.
    expect(shown(store)).toEqual(["u0", "a0", "u1", "a1"]);
    detach();
  });

  it("show a finished live turn once after a reload, and keep what came after the request", async () => {
    const { store, asked, last, fake, detach, event } = attachedStore();
    store.showHistory("t1");
    await last().answer(page(0, 1, 1));
    // A turn runs live and ends.
    store.addUserTurn("t1", "u1");
    event({ kind: "turn_started" });
    event({ kind: "message", text: "a1" });
    event({ kind: "turn_done" });
    expect(live(store)).toEqual(["u1", "a1"]);
    // The runtime is rebuilt: the page now holds that turn; the live copy goes.
    fake.emit(["runtime:rebuilt", "t1", "e2"]);
    event({ kind: "notice", text: "after the request", runtimeEpoch: "e2" });
    await last().answer(page(0, 2, 2));
    expect(shown(store)).toEqual(["u0", "a0", "u1", "a1"]);
    expect(live(store)).toEqual(["notice"]);
    expect(asked).toHaveLength(2);
    detach();
  });

  it("hold a reload while a turn is under way and send it when the turn ends", async () => {
    const { store, asked, last, detach, event } = attachedStore();
    // A submission waits for its turn: the first page waits too.
    store.addUserTurn("t1", "u0");
    store.showHistory("t1");
    expect(asked).toHaveLength(0);
    event({ kind: "turn_started" });
    event({ kind: "text", text: "a0" });
    expect(asked).toHaveLength(0);
    event({ kind: "turn_done" });
    expect(asked).toHaveLength(1);
    await last().answer(page(0, 1, 1));
    expect(shown(store)).toEqual(["u0", "a0"]);
    expect(live(store)).toEqual([]);
    // A refused submission does not hold the reload after New.
    const key = store.addUserTurn("t1", "refused");
    store.removeItem("t1", key);
    store.reset("t1");
    expect(asked).toHaveLength(2);
    expect(shown(store)).toEqual([]);
    detach();
  });

  it("read a failed, malformed or empty answer as no history and keep the live items", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { store, last } = pagedStore();
    store.receive({ tabId: "t1", kind: "notice", text: "kept" });
    store.showHistory("t1");
    await last().fail();
    expect(warn).toHaveBeenCalledOnce();
    expect(store.history("t1")).toMatchObject({ messages: [], hasOlder: false, loading: null });
    store.rebuilt("t1", "e2");
    await last().answer(null);
    store.rebuilt("t1", "e3");
    await last().answer(page(0, 0, 0));
    expect(store.history("t1")).toMatchObject({ messages: [], loading: null });
    expect(live(store)).toEqual(["notice"]);
  });

  it("show the page a resume brought in place of the old session's, dropping an answer still out", async () => {
    const { store, asked, last } = pagedStore();
    store.showHistory("t1");
    await last().answer(page(0, 2, 2));
    store.receive({ tabId: "t1", kind: "notice", text: "old session" });
    store.loadOlderHistory("t1");
    store.rebuilt("t1", "e2");
    const outstanding = last();
    store.resumed("t1", page(3, 4, 4));
    expect(shown(store)).toEqual(["u3", "a3"]);
    expect(store.history("t1")).toMatchObject({ startTurn: 3, hasOlder: true, loading: null });
    expect(live(store)).toEqual([]);
    // The old session's page comes too late to count.
    await outstanding.answer(page(0, 2, 2));
    expect(shown(store)).toEqual(["u3", "a3"]);
    store.loadOlderHistory("t1");
    expect(last()).toMatchObject({ bound: 3 });
    // A resume that brought no page loads the newest one, once the older request still out has
    // come back (and been dropped).
    const before = asked.length;
    store.resumed("t1", null);
    expect(asked.length).toBe(before);
    await last().answer(page(2, 3, 4));
    expect(shown(store)).toEqual([]);
    expect(asked.length).toBe(before + 1);
    expect(last()).toMatchObject({ bound: 0 });
  });
});
