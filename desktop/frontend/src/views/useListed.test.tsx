import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dropTestRoot, newTestRoot, settle } from "../testing";
import { useListed } from "./useListed";

let root: HTMLElement;
let answer: () => Promise<string[]>;
let reads: number;
let shown: (string[] | null)[];

const list = () => {
  reads++;
  return answer();
};

function Probe({ listKey }: { listKey: string }) {
  const { items } = useListed(list, "probe: not listed", 0, ["probe:changed"], listKey);
  shown.push(items);
  return null;
}

async function mount(listKey: string) {
  await act(() => {
    render(<Probe listKey={listKey} />, root);
  });
  await act(settle);
}

beforeEach(() => {
  root = newTestRoot();
  reads = 0;
  shown = [];
  answer = () => Promise.resolve(["a", "b"]);
});

afterEach(() => {
  dropTestRoot(root);
  vi.restoreAllMocks();
});

describe("useListed", () => {
  it("shows nothing until the first answer, then the list", async () => {
    let resolve: (v: string[]) => void = () => {};
    answer = () => new Promise((r) => (resolve = r));
    await mount("k1");
    expect(shown.at(-1)).toBeNull();
    await act(() => {
      resolve(["x"]);
    });
    await act(settle);
    expect(shown.at(-1)).toEqual(["x"]);
  });

  it("turns a failed read into an empty list with a warning, and a later read replaces it", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    answer = () => Promise.reject(new Error("shell gone"));
    await mount("k1");
    expect(shown.at(-1)).toEqual([]);
    expect(warn).toHaveBeenCalledWith("probe: not listed", expect.any(Error));
    answer = () => Promise.resolve(["back"]);
    await mount("k2");
    expect(shown.at(-1)).toEqual(["back"]);
  });

  it("reads again when the key changes, not when the view is only drawn again", async () => {
    await mount("k1");
    expect(reads).toBe(1);
    await mount("k1");
    expect(reads).toBe(1);
    await mount("k2");
    expect(reads).toBe(2);
  });
});
