// Recall of earlier prompts in the message box, newest first, page by page from the shell's
// prompt history. older() steps back (loading the next page when the held ones are used up),
// newer() steps forward and ends at the draft the recall started from, cancel() gives the draft
// back. A page that comes with another nonce than the held pages is the newest page of a rebuilt
// history: the recall starts over from it.
import { ScanPromptHistory, type PromptHistoryEntry } from "../api/sessions";

export class PromptRecall {
  private entries: PromptHistoryEntry[] = [];
  private nonce = "";
  private cursor: string | undefined;
  private loaded = false;
  private hasOlder = false;
  private index = -1;
  private draft = "";
  private loading: Promise<string | null> | null = null;
  // Bumped by reset, so that a page asked for before it is dropped.
  private generation = 0;

  constructor(private readonly pageSize = 0) {}

  // Whether a recalled prompt is shown (not the draft).
  get active(): boolean {
    return this.index >= 0;
  }

  // The prompt before the one shown (draft: what the box holds when the recall starts), or null
  // when there is none or a page is still being loaded.
  older(draft: string): Promise<string | null> {
    if (this.loading) return Promise.resolve(null);
    if (this.index < 0) this.draft = draft;
    const next = this.index + 1;
    if (next < this.entries.length) return Promise.resolve(this.show(next));
    if (this.loaded && !this.hasOlder) return Promise.resolve(null);
    const generation = this.generation;
    const request = this.loaded ? { nonce: this.nonce, cursor: this.cursor } : {};
    this.loading = ScanPromptHistory({ ...request, limit: this.pageSize })
      .then(
        (page) => {
          if (generation !== this.generation) return null;
          const restarted = this.loaded && page.nonce !== this.nonce;
          this.entries = restarted ? page.entries : [...this.entries, ...page.entries];
          this.nonce = page.nonce;
          this.cursor = page.olderCursor;
          this.hasOlder = page.hasOlder;
          this.loaded = true;
          const at = restarted ? 0 : next;
          return at < this.entries.length ? this.show(at) : null;
        },
        (err: unknown) => {
          console.warn("prompt history: not read", err);
          return null;
        },
      )
      .finally(() => {
        if (generation === this.generation) this.loading = null;
      });
    return this.loading;
  }

  // The prompt after the one shown, the draft after the newest; null when no prompt is shown.
  newer(): string | null {
    if (this.index < 0) return null;
    this.index--;
    return this.index < 0 ? this.draft : (this.entries[this.index]?.text ?? this.draft);
  }

  // Ends the recall; the draft it started from.
  cancel(): string {
    this.index = -1;
    return this.draft;
  }

  // Forgets every page (after a prompt was sent): the next recall starts at the newest page.
  reset(): void {
    this.generation++;
    this.entries = [];
    this.nonce = "";
    this.cursor = undefined;
    this.loaded = false;
    this.hasOlder = false;
    this.index = -1;
    this.draft = "";
    this.loading = null;
  }

  private show(at: number): string {
    this.index = at;
    return this.entries[at]?.text ?? "";
  }
}
