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
  stop = watchWindowState(win as unknown as Window, {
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
});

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

  it("stops", async () => {
    stop();
    resize(900, 600);
    await vi.advanceTimersByTimeAsync(5000);
    expect(saves).toEqual([]);
  });
});
