// Folds bursts of requests into few runs: a run starts at most once per interval. The first
// request starts one at once; requests that come while a run is going, or within the interval
// of the last start, are folded into one more run, started once both have passed.
export class Coalescer {
  private lastStart = Number.NEGATIVE_INFINITY;
  private running = false;
  private wanted = false;
  private stopped = false;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly run: () => Promise<unknown>,
    private readonly intervalMs: number,
  ) {}

  request(): void {
    this.wanted = true;
    this.pump();
  }

  // No run starts after this.
  stop(): void {
    this.stopped = true;
    clearTimeout(this.timer);
    this.timer = undefined;
  }

  private pump(): void {
    if (this.stopped || !this.wanted || this.running || this.timer !== undefined) return;
    const wait = this.lastStart + this.intervalMs - Date.now();
    if (wait > 0) {
      this.timer = setTimeout(() => {
        this.timer = undefined;
        this.pump();
      }, wait);
      return;
    }
    this.wanted = false;
    this.running = true;
    this.lastStart = Date.now();
    const done = () => {
      this.running = false;
      this.pump();
    };
    this.run().then(done, done);
  }
}
