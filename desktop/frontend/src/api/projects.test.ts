import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { FakeTransport } from "../testing";
import { CreateTopic, ListProjectTree, readProjectNode, readProjectTree } from "./projects";

afterEach(() => {
  setTransport(null);
});

// A project node as the shell writes it, every optional key set.
const full = {
  key: "project_/w",
  kind: "project",
  label: "w",
  root: "/w",
  projectColor: "teal",
  pinned: true,
  isolatedWorktree: true,
  children: [
    {
      key: "topic_t1",
      kind: "topic",
      label: "Plan",
      root: "/w",
      topicId: "t1",
      projectColor: "teal",
      turns: 3,
      createdAt: 10,
      lastActivityAt: 20,
      children: [
        {
          key: "project_session_0011223344556677",
          kind: "session",
          label: "a",
          root: "/w",
          topicId: "t1",
          sessionPath: "/s/a.jsonl",
          turns: 2,
          open: true,
          running: true,
          status: "waiting_confirmation",
          recovered: true,
          recoveryReason: "conflict",
          recoveryDigest: "d",
          recoveryParentId: "p",
        },
        { key: "project_session_8899aabbccddeeff", kind: "session", label: "b", sessionPath: "/s/b.jsonl" },
      ],
    },
  ],
};

describe("project tree readers", () => {
  it("read every key the shell wrote, and no key it left out", () => {
    expect(readProjectNode(full)).toEqual(full);
    const bare = readProjectNode({ key: "global_folder", kind: "global_folder", label: "Global" });
    expect(bare).toEqual({ key: "global_folder", kind: "global_folder", label: "Global" });
  });

  it("take empty, false and 0 values and unknown colours and statuses as left out", () => {
    const got = readProjectNode({
      key: "topic_t2",
      kind: "topic",
      label: "",
      root: "",
      turns: 0,
      pinned: false,
      projectColor: "magenta",
      status: "idle",
      lastActivityAt: "yesterday",
      children: [],
    });
    expect(got).toEqual({ key: "topic_t2", kind: "topic", label: "" });
  });

  it.each<[string, unknown]>([
    ["no key", { kind: "topic", label: "x" }],
    ["an empty key", { key: "", kind: "topic", label: "x" }],
    ["an unknown kind", { key: "k", kind: "folder", label: "x" }],
    ["no label", { key: "k", kind: "topic" }],
    ["a label that is no text", { key: "k", kind: "topic", label: 7 }],
    ["no object", ["k", "topic", "x"]],
  ])("leave out a node with %s", (_name, raw) => {
    expect(readProjectNode(raw)).toBeNull();
  });

  it("keep the well-formed nodes of every level in the shell's order", async () => {
    const tree = readProjectTree([
      { key: "b", kind: "project", label: "b", children: [{ kind: "topic" }, { key: "t", kind: "topic", label: "t" }] },
      null,
      { key: "a", kind: "project", label: "a", children: "none" },
    ]);
    expect(tree).toEqual([
      { key: "b", kind: "project", label: "b", children: [{ key: "t", kind: "topic", label: "t" }] },
      { key: "a", kind: "project", label: "a" },
    ]);
    setTransport(new FakeTransport().answer("ListProjectTree", () => null));
    expect(await ListProjectTree()).toEqual([]);
  });

  it("make CreateTopic fail when the shell answers with no topic", async () => {
    setTransport(new FakeTransport().answer("CreateTopic", () => ({ title: "x" })));
    await expect(CreateTopic("global", "", "")).rejects.toThrow("no topic");
  });
});
