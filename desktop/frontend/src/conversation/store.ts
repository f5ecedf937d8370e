// The conversations of all tabs, fed by the shell's "agent:event" and "runtime:rebuilt" events,
// with the saved history each shown tab's view puts above its live items.
import { ReplayPendingPrompts } from "../api/conversation";
import type { HistoryPage } from "../api/history";
import { onEvent } from "../bridge";
import { EpochStore } from "./epochs";
import { HistoryPages, type FetchPage, type HistoryView } from "./history";
import {
  addUserTurn,
  applyEvent,
  dropItemsBefore,
  emptyConversation,
  endRuntime,
  removeApproval,
  removeAsk,
  removeItem,
  type Conversation,
} from "./model";
import { readWireEvent } from "./wire";

type Listener = (tabId: string) => void;

export class ConversationStore {
  readonly epochs = new EpochStore();
  private tabs = new Map<string, Conversation>();
  private listeners = new Set<Listener>();
  private readonly pages: HistoryPages;

  // fetchPage asks the shell for a history page (tests give their own).
  constructor(fetchPage?: FetchPage) {
    this.pages = new HistoryPages(
      {
        conversation: (tabId) => this.get(tabId),
        dropItemsBefore: (tabId, mark) => {
          this.update(tabId, (c) => dropItemsBefore(c, mark));
        },
        changed: (tabId) => {
          this.notify(tabId);
        },
      },
      fetchPage,
    );
  }

  get(tabId: string): Conversation {
    return this.tabs.get(tabId) ?? emptyConversation;
  }

  history(tabId: string): HistoryView {
    return this.pages.view(tabId);
  }

  // The tab's view is on screen (its history loads the first time); returns the function that
  // says it is hidden again.
  showHistory(tabId: string): () => void {
    return this.pages.show(tabId);
  }

  // Loads the history page before the oldest one shown.
  loadOlderHistory(tabId: string): void {
    this.pages.older(tabId);
  }

  private notify(tabId: string): void {
    for (const fn of [...this.listeners]) fn(tabId);
  }

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  }

  private update(tabId: string, change: (c: Conversation) => Conversation): void {
    const before = this.get(tabId);
    const after = change(before);
    if (after === before) return;
    this.tabs.set(tabId, after);
    this.notify(tabId);
    // A newest page held back while a turn was under way goes once the turn has ended.
    this.pages.pump(tabId);
  }

  // One "agent:event" payload: dropped when it is no event or comes from a runtime the tab no
  // longer has.
  receive(payload: unknown): void {
    const e = readWireEvent(payload);
    if (!e || e.tabId === "") return;
    if (!this.epochs.accepts(e.tabId, e.runtimeEpoch)) return;
    this.update(e.tabId, (c) => applyEvent(c, e));
  }

  // A tab's view: its epoch (asked for at mark, see EpochStore.fromView), and whether a turn
  // runs, which counts until the tab's own events say otherwise.
  applyView(tabId: string, epoch: string, running: boolean, mark: number): void {
    this.epochs.fromView(tabId, epoch, mark);
    this.update(tabId, (c) => (c.turnSeen || c.running === running ? c : { ...c, running }));
  }

  // Adds the user's turn and returns its key (to take it back when the submission fails).
  addUserTurn(tabId: string, text: string): number {
    let key = 0;
    this.update(tabId, (c) => {
      const next = addUserTurn(c, text);
      key = next.nextKey - 1;
      return next;
    });
    return key;
  }

  removeItem(tabId: string, key: number): void {
    this.update(tabId, (c) => removeItem(c, key));
  }

  // The tab's session was replaced by a new one: its transcript, history and prompts go, and
  // the new session's history is loaded.
  reset(tabId: string): void {
    this.pages.reload(tabId, true);
    this.update(tabId, () => emptyConversation);
  }

  // The tab was switched to a saved session whose newest page is page: the old session's live
  // items and pages go, the page is shown.
  resumed(tabId: string, page: HistoryPage | null): void {
    this.pages.replace(tabId, page);
    this.update(tabId, () => emptyConversation);
  }

  // "runtime:rebuilt": the tab's runtime now has this epoch; the old runtime's turn is over and
  // the history is read again from the new one.
  rebuilt(tabId: string, epoch: string): void {
    this.epochs.rebuilt(tabId, epoch);
    this.pages.reload(tabId);
    this.update(tabId, endRuntime);
  }

  removeApproval(tabId: string, id: string): void {
    this.update(tabId, (c) => removeApproval(c, id));
  }

  removeAsk(tabId: string, id: string): void {
    this.update(tabId, (c) => removeAsk(c, id));
  }

  // Asks every runtime for its open prompts again; they come back as events.
  replay(): void {
    ReplayPendingPrompts().catch((err: unknown) => {
      console.warn("conversation: pending prompts not replayed", err);
    });
  }

  // Subscribes to the shell's events and asks for the prompts that are already open. Returns
  // the function that unsubscribes.
  attach(): () => void {
    const offEvent = onEvent("agent:event", (payload: unknown) => {
      this.receive(payload);
    });
    const offRebuilt = onEvent("runtime:rebuilt", (tabId: unknown, epoch: unknown) => {
      if (typeof tabId === "string" && typeof epoch === "string") this.rebuilt(tabId, epoch);
    });
    this.replay();
    return () => {
      offEvent();
      offRebuilt();
    };
  }
}
