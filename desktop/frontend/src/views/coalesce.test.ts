import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Coalescer } from "./coalesce";

let starts: number[];
let finish: (() => void)[];
let c: Coalescer;

beforeEach(() => {
  vi.useFakeTimers();
  starts = [];
  finish = [];
  c = new Coalescer(
    () =>
      new Promise<void>((resolve) => {
        starts.push(Date.now());
        finish.push(resolve);
      }),
    250,
  );
});

afterEach(() => {
  c.stop();
  vi.useRealTimers();
});

// Ends the run that is going.
async function end() {
  finish.shift()?.();
  await vi.advanceTimersByTimeAsync(0);
}

describe("coalescer", () => {
  it("starts at once, then folds a burst into one run 250 ms after the first", async () => {
    const t0 = Date.now();
    c.request();
    expect(starts).toEqual([t0]);
    await end();
    for (let i = 0; i < 10; i++) {
      c.request();
      await vi.advanceTimersByTimeAsync(20);
    }
    expect(starts).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(50);
    expect(starts).toEqual([t0, t0 + 250]);
    await end();
    // Nothing asked since: nothing more runs.
    await vi.advanceTimersByTimeAsync(1000);
    expect(starts).toHaveLength(2);
  });

  it("follows a run with one more when requests came while it went on", async () => {
    const t0 = Date.now();
    c.request();
    c.request();
    c.request();
    // The run takes longer than the interval: the next one waits for its end.
    await vi.advanceTimersByTimeAsync(400);
    expect(starts).toEqual([t0]);
    await end();
    expect(starts).toEqual([t0, t0 + 400]);
    await end();
    await vi.advanceTimersByTimeAsync(1000);
    expect(starts).toHaveLength(2);
  });

  it("runs again after a failed run, and never after stop", async () => {
    const failing = new Coalescer(() => {
      starts.push(Date.now());
      return Promise.reject(new Error("no"));
    }, 250);
    failing.request();
    failing.request();
    await vi.advanceTimersByTimeAsync(250);
    expect(starts).toHaveLength(2);
    c.request();
    await end();
    c.request();
    c.stop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(starts).toHaveLength(3);
  });
});
