// The saved history a tab's view shows above its live items, loaded page by page from the newest
// user turn backwards. One request runs at a time per tab; an answer asked for before the tab's
// history was reloaded again (runtime rebuilt, session replaced) or before its view was hidden
// is dropped. The newest page covers the live items that were there when it was asked for: they
// are dropped when it arrives, so a finished turn shows once. While the tab's own events say a
// turn is under way, the newest page waits for it to end (the page would hold half of it).
import {
  HistoryPageForTab,
  historyPageSize,
  type HistoryMessage,
  type HistoryPage,
} from "../api/history";
import { turnUnderWay, type Conversation } from "./model";

export interface HistoryView {
  messages: HistoryMessage[];
  startTurn: number;
  endTurn: number;
  totalTurns: number;
  hasOlder: boolean;
  loading: "newest" | "older" | null;
}

export const emptyHistoryView: HistoryView = {
  messages: [],
  startTurn: 0,
  endTurn: 0,
  totalTurns: 0,
  hasOlder: false,
  loading: null,
};

export function newestView(page: HistoryPage): HistoryView {
  return { ...page, loading: null };
}

// The view with the page before it prepended, or null when the page does not end where the
// view starts (the session changed meanwhile: a rewind, another session in the tab).
export function withOlderPage(view: HistoryView, page: HistoryPage): HistoryView | null {
  if (page.endTurn !== view.startTurn || page.startTurn >= view.startTurn) return null;
  return {
    messages: [...page.messages, ...view.messages],
    startTurn: page.startTurn,
    endTurn: view.endTurn,
    totalTurns: Math.max(page.totalTurns, view.totalTurns),
    hasOlder: page.hasOlder,
    loading: null,
  };
}

export type FetchPage = (
  tabId: string,
  turnBound: number,
  pageSize: number,
) => Promise<HistoryPage | null>;

// What the pages need of the conversation store.
export interface HistoryHost {
  conversation(tabId: string): Conversation;
  // Drops the tab's live items made before mark (a nextKey).
  dropItemsBefore(tabId: string, mark: number): void;
  changed(tabId: string): void;
}

interface TabPages {
  view: HistoryView;
  // Bumped by every reload and by hiding the view with a request out: answers of an older
  // generation are dropped.
  gen: number;
  shown: number;
  wantNewest: boolean;
  inflight: boolean;
}

export class HistoryPages {
  private tabs = new Map<string, TabPages>();

  constructor(
    private readonly host: HistoryHost,
    private readonly fetch: FetchPage = HistoryPageForTab,
  ) {}

  view(tabId: string): HistoryView {
    return this.tabs.get(tabId)?.view ?? emptyHistoryView;
  }

  private state(tabId: string): TabPages {
    let s = this.tabs.get(tabId);
    if (!s) {
      s = { view: emptyHistoryView, gen: 0, shown: 0, wantNewest: true, inflight: false };
      this.tabs.set(tabId, s);
    }
    return s;
  }

  private setView(tabId: string, s: TabPages, view: HistoryView): void {
    s.view = view;
    this.host.changed(tabId);
  }

  // The tab's view is on screen: its history loads the first time. Returns the function that
  // says it is hidden again.
  show(tabId: string): () => void {
    const s = this.state(tabId);
    s.shown++;
    this.pump(tabId);
    let hidden = false;
    return () => {
      if (hidden) return;
      hidden = true;
      s.shown--;
      if (s.shown === 0 && s.inflight) {
        // Its answer is dropped; the view loads afresh when it is shown again.
        s.gen++;
        s.wantNewest = true;
        if (s.view.loading !== null) s.view = { ...s.view, loading: null };
      }
    };
  }

  // Loads the newest page again; clear drops the pages shown now at once (another session).
  reload(tabId: string, clear = false): void {
    const s = this.state(tabId);
    s.gen++;
    s.wantNewest = true;
    if (clear) this.setView(tabId, s, emptyHistoryView);
    this.pump(tabId);
  }

  // The tab now shows another session, whose newest page came with the switch: it replaces the
  // pages shown, and an answer still out for the old session is dropped. No page (the answer
  // was none) loads the newest one instead.
  replace(tabId: string, page: HistoryPage | null): void {
    const s = this.state(tabId);
    s.gen++;
    s.wantNewest = page === null;
    this.setView(tabId, s, page ? newestView(page) : emptyHistoryView);
    this.pump(tabId);
  }

  // Loads the page before the oldest one shown, unless a request is out or none is older.
  older(tabId: string): void {
    const s = this.tabs.get(tabId);
    if (!s || s.shown === 0 || s.inflight || s.wantNewest || !s.view.hasOlder) return;
    this.send(tabId, s, "older");
  }

  // Sends a newest page that is wanted, when nothing holds it back. The store calls this after
  // every change of the tab's conversation.
  pump(tabId: string): void {
    const s = this.tabs.get(tabId);
    if (!s || s.shown === 0 || s.inflight || !s.wantNewest) return;
    if (turnUnderWay(this.host.conversation(tabId))) return;
    this.send(tabId, s, "newest");
  }

  private send(tabId: string, s: TabPages, kind: "newest" | "older"): void {
    const gen = s.gen;
    const mark = this.host.conversation(tabId).nextKey;
    const bound = kind === "newest" ? 0 : s.view.startTurn;
    s.inflight = true;
    this.setView(tabId, s, { ...s.view, loading: kind });
    this.fetch(tabId, bound, historyPageSize)
      .catch((err: unknown) => {
        console.warn("history: page not loaded", err);
        return null;
      })
      .then((page) => {
        s.inflight = false;
        if (gen !== s.gen) {
          this.pump(tabId);
          return;
        }
        if (kind === "newest") this.newest(tabId, s, page, mark);
        else this.prepend(tabId, s, page);
      })
      .catch((err: unknown) => {
        console.error("history: page not applied", err);
      });
  }

  private newest(tabId: string, s: TabPages, page: HistoryPage | null, mark: number): void {
    s.wantNewest = false;
    // No answer reads as no history; the live items stay, since nothing shows them instead.
    this.setView(tabId, s, page ? newestView(page) : emptyHistoryView);
    if (page && page.messages.length > 0) this.host.dropItemsBefore(tabId, mark);
  }

  private prepend(tabId: string, s: TabPages, page: HistoryPage | null): void {
    if (!page) {
      this.setView(tabId, s, { ...s.view, loading: null });
      return;
    }
    const merged = withOlderPage(s.view, page);
    if (merged) {
      this.setView(tabId, s, merged);
      return;
    }
    s.view = { ...s.view, loading: null };
    this.reload(tabId);
  }

}
