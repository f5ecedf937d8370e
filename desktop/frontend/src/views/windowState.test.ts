import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { watchWindowState } from "./windowState";

class FakeWindow extends EventTarget {
  outerWidth = 1240;
  outerHeight = 720;
  screenX = 100;
  screenY = 50;
}

let win: FakeWindow;
let maximised: boolean;
let saves: unknown[][];
let stop: () => void;
let failNext: boolean;

beforeEach(() => {
  vi.useFakeTimers();
  win = new FakeWindow();
  maximised = false;
  saves = [];
  failNext = false;
  stop = startWatching();
});

// Watches win, saving into saves (refusing once when failNext is set).
function startWatching() {
  return watchWindowState(win as unknown as Window, {
    debounceMs: 500,
    pollMs: 1000,
    isMaximised: () => Promise.resolve(maximised),
    save: (...args) => {
      if (failNext) {
        failNext = false;
        return Promise.reject(new Error("window width 10 out of range [400, 100000]"));
      }
      saves.push(args);
      return Promise.resolve(null);
    },
  });
}

afterEach(() => {
  stop();
  vi.useRealTimers();
});

function resize(width: number, height: number) {
  win.outerWidth = width;
  win.outerHeight = height;
  win.dispatchEvent(new Event("resize"));
}

describe("window state", () => {
  it("saves once after a burst of resizes settles", async () => {
    resize(1000, 700);
    await vi.advanceTimersByTimeAsync(300);
    resize(1001.4, 701.6);
    await vi.advanceTimersByTimeAsync(499);
    expect(saves).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves).toEqual([[1001, 702, 100, 50, false]]);
  });

  it("notices a move through the poll and skips saving what was saved", async () => {
    win.screenX = -100;
    win.screenY = 20;
    await vi.advanceTimersByTimeAsync(1500);
    expect(saves).toEqual([[1240, 720, -100, 20, false]]);
    win.dispatchEvent(new Event("resize"));
    await vi.advanceTimersByTimeAsync(600);
    expect(saves).toHaveLength(1);
  });

  it("saves a maximised window with its size from before", async () => {
    resize(1000, 700);
    await vi.advanceTimersByTimeAsync(500);
    maximised = true;
    win.screenX = 0;
    win.screenY = 0;
    resize(1920, 1080);
    await vi.advanceTimersByTimeAsync(500);
    expect(saves).toEqual([
      [1000, 700, 100, 50, false],
      [1000, 700, 100, 50, true],
    ]);
  });

  it("tries again after a refused save", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    failNext = true;
    resize(1000, 700);
    await vi.advanceTimersByTimeAsync(500);
    expect(saves).toEqual([]);
    win.dispatchEvent(new Event("resize"));
    await vi.advanceTimersByTimeAsync(500);
    expect(saves).toEqual([[1000, 700, 100, 50, false]]);
  });

  it("saves nothing for a window maximised since it opened until it is restored", async () => {
    stop();
    maximised = true;
    win.outerWidth = 1920;
    win.outerHeight = 1080;
    win.screenX = 0;
    win.screenY = 0;
    stop = startWatching();
    resize(1920, 1079);
    await vi.advanceTimersByTimeAsync(500);
    expect(saves).toEqual([]);
    maximised = false;
    win.screenX = 30;
    resize(1000, 700);
    await vi.advanceTimersByTimeAsync(500);
    maximised = true;
    resize(1920, 1080);
    await vi.advanceTimersByTimeAsync(500);
    expect(saves).toEqual([
      [1000, 700, 30, 0, false],
      [1000, 700, 30, 0, true],
    ]);
  });

  it("saves one after another, the newest state last, and a failure does not undo a later save", async () => {
    stop();
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const pending: { args: unknown[]; settle: (ok: boolean) => void }[] = [];
    stop = watchWindowState(win as unknown as Window, {
      isMaximised: () => Promise.resolve(false),
      save: (...args) =>
        new Promise<null>((resolve, reject) => {
          pending.push({
            args,
            settle: (ok) => {
              if (ok) resolve(null);
              else reject(new Error("refused"));
            },
          });
        }),
    });
    resize(1000, 700);
    await vi.advanceTimersByTimeAsync(500);
    resize(1100, 800);
    await vi.advanceTimersByTimeAsync(500);
    // The second waits for the first.
    expect(pending.map((p) => p.args)).toEqual([[1000, 700, 100, 50, false]]);
    pending[0]?.settle(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(pending.map((p) => p.args)).toEqual([
      [1000, 700, 100, 50, false],
      [1100, 800, 100, 50, false],
    ]);
    pending[1]?.settle(true);
    await vi.advanceTimersByTimeAsync(0);
    // What was saved last is known as saved: the same state is not sent again.
    win.dispatchEvent(new Event("resize"));
    await vi.advanceTimersByTimeAsync(500);
    expect(pending).toHaveLength(2);
  });

  it("stops", async () => {
    stop();
    resize(900, 600);
    await vi.advanceTimersByTimeAsync(5000);
    expect(saves).toEqual([]);
  });
});
