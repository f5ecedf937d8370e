import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { TabMeta } from "../api/conversation";
import type { ProjectNode } from "../api/projects";
import { setTransport, startBridge } from "../bridge";
import { setLocale } from "../i18n";
import { dropTestRoot, FakeTransport, newTestRoot, queryIn, settle, tabView } from "../testing";
import { Sidebar } from "./Sidebar";
import { droppedOrder, nodeDot, relativeTime } from "./sidebarTree";

let root: HTMLElement;
let fake: FakeTransport;
let opened: string[][];

const now = Date.now();

// A pinned project first (as the shell orders it), then the global folder, then a project.
const tree: ProjectNode[] = [
  {
    key: "project_/b",
    kind: "project",
    label: "b",
    root: "/b",
    projectColor: "blue",
    pinned: true,
    children: [{ key: "topic_t3", kind: "topic", label: "B topic", root: "/b", topicId: "t3" }],
  },
  {
    key: "global_folder",
    kind: "global_folder",
    label: "Global",
    root: "/home/u/.kestovan/global-workspace",
    projectColor: "red",
    children: [
      {
        key: "global_topic_t1",
        kind: "global_topic",
        label: "Chat",
        topicId: "t1",
        turns: 4,
        lastActivityAt: now - 5 * 60_000,
        pinned: true,
        status: "error",
      },
      {
        key: "global_topic_t2",
        kind: "global_topic",
        label: "Two",
        topicId: "t2",
        children: [
          {
            key: "global_session_1",
            kind: "global_session",
            label: "first",
            topicId: "t2",
            sessionPath: "/s/1.jsonl",
            running: true,
            status: "thinking",
            recovered: true,
          },
          { key: "global_session_2", kind: "global_session", label: "second", topicId: "t2", sessionPath: "/s/2.jsonl" },
        ],
      },
    ],
  },
  { key: "project_/a", kind: "project", label: "a", root: "/a", isolatedWorktree: true },
];

beforeEach(() => {
  setLocale("en");
  opened = [];
  fake = new FakeTransport()
    .answer("ListProjectTree", () => tree)
    .answer("CreateTopic", () => ({ id: "t9", title: "新的会话", createdAt: 1 }));
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

async function mount(activeTab?: TabMeta) {
  await act(() => {
    render(
      <Sidebar
        activeTab={activeTab}
        reloadMs={0}
        onOpen={(...args) => {
          opened.push(args);
        }}
        onResumed={() => {}}
      />,
      root,
    );
  });
  startBridge(fake);
  await act(settle);
}

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const row = (key: string) => $(`[data-node-key="${key}"]`);
// The operations called, without the reads of the tree and the bridge's own.
const changes = () => fake.ops().filter((op) => op !== "ListProjectTree" && !op.startsWith("shell:"));
const callsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function dispatch(el: Element, event: Event) {
  await act(() => {
    el.dispatchEvent(event);
  });
  await act(settle);
}

const click = (el: Element) => dispatch(el, new MouseEvent("click", { bubbles: true, cancelable: true }));
const press = (el: Element, key: string) =>
  dispatch(el, new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));

async function openMenu(key: string) {
  await click(queryIn(row(key), ".node-more"));
  return queryIn(row(key).parentElement ?? root, "[data-menu]");
}

describe("sidebar tree", () => {
  it("draws the nodes in the shell's order with their colours, pins, badges, dots and children", async () => {
    await mount();
    expect(callsOf("ListProjectTree")).toHaveLength(1);
    const rows = [...root.querySelectorAll<HTMLElement>("[data-node-key]")];
    expect(rows.map((r) => `${r.dataset.nodeKind ?? ""}:${r.dataset.nodeKey ?? ""}`)).toEqual([
      "project:project_/b",
      "topic:topic_t3",
      "global_folder:global_folder",
      "global_topic:global_topic_t1",
      "global_topic:global_topic_t2",
      "global_session:global_session_1",
      "global_session:global_session_2",
      "project:project_/a",
    ]);
    expect(queryIn(row("project_/b"), ".node-colour").dataset.colour).toBe("blue");
    expect(queryIn(row("global_folder"), ".node-colour").dataset.colour).toBe("red");
    expect(queryIn(row("project_/a"), ".node-colour").dataset.colour).toBeUndefined();
    expect(row("project_/b").querySelector(".node-pin")).not.toBeNull();
    expect(row("project_/a").querySelector(".node-pin")).toBeNull();
    expect(row("global_topic_t1").querySelector(".node-pin")).not.toBeNull();
    expect(queryIn(row("project_/a"), "[data-badge=isolated]").textContent).toBe("Isolated worktree");
    expect(row("project_/b").querySelector("[data-badge=isolated]")).toBeNull();
    expect(row("global_session_1").querySelector("[data-badge=recovered]")).not.toBeNull();
    expect(row("global_session_2").querySelector("[data-badge=recovered]")).toBeNull();
    const chat = row("global_topic_t1");
    expect(queryIn(chat, ".node-turns").textContent).toBe("4 turns");
    expect(queryIn(chat, ".node-time").textContent).toBe("5 min ago");
    expect(queryIn(chat, ".node-dot").dataset.dot).toBe("error");
    expect(queryIn(row("global_session_1"), ".node-dot").dataset.dot).toBe("running");
    expect(row("global_topic_t2").querySelector(".node-dot")).toBeNull();
    // Sessions have no menu; folders, projects and topics do.
    expect(row("global_session_1").querySelector(".node-more")).toBeNull();
    expect(root.querySelectorAll(".node-more")).toHaveLength(6);
  });

  it("marks the topic, or the live session, the active tab shows", async () => {
    await mount(tabView({ scope: "global", topicId: "t1" }));
    const marked = () =>
      [...root.querySelectorAll<HTMLElement>("[aria-current=true] > [data-node-key]")].map(
        (r) => r.dataset.nodeKey,
      );
    expect(marked()).toEqual(["global_topic_t1"]);
    await mount(tabView({ scope: "global", topicId: "t2", sessionPath: "/s/2.jsonl" }));
    expect(marked()).toEqual(["global_topic_t2", "global_session_2"]);
    // The same topic id in another scope is another topic.
    await mount(tabView({ scope: "project", workspaceRoot: "/b", topicId: "t1" }));
    expect(marked()).toEqual([]);
  });

  it("opens a topic or session with its scope, root, topic and session path", async () => {
    await mount();
    await click(queryIn(row("global_topic_t1"), ".node-open"));
    await click(queryIn(row("topic_t3"), ".node-open"));
    await click(queryIn(row("global_session_1"), ".node-open"));
    expect(opened).toEqual([
      ["global", "", "t1", ""],
      ["project", "/b", "t3", ""],
      ["global", "", "t2", "/s/1.jsonl"],
    ]);
  });

  it("reads the tree again when it changes, and collapses and expands", async () => {
    await mount();
    await act(() => {
      fake.emit(["project-tree:changed"]);
    });
    await act(settle);
    expect(callsOf("ListProjectTree")).toHaveLength(2);
    await click($(".sidebar-toggle"));
    expect($("[data-sidebar]").dataset.collapsed).toBe("");
    expect(root.querySelector("[data-node-key]")).toBeNull();
    await click($(".sidebar-toggle"));
    expect(root.querySelector("[data-node-key]")).not.toBeNull();
  });
});

describe("sidebar menus", () => {
  it("offer each kind its operations and call them with the node's root or topic", async () => {
    await mount();
    const items = (menu: HTMLElement) =>
      [...menu.querySelectorAll<HTMLElement>("[data-item]")].map((el) => el.dataset.item);
    const colours = ["red", "orange", "amber", "green", "teal", "blue", "purple", "pink", "none"];
    const project = await openMenu("project_/b");
    expect(project.dataset.menu).toBe("project");
    expect(items(project)).toEqual(["rename", ...colours.map((c) => `colour-${c}`), "unpin", "new-topic"]);
    expect(queryIn(project, "[data-item=colour-blue]").getAttribute("aria-checked")).toBe("true");
    await click(queryIn(project, "[data-item=unpin]"));
    expect(root.querySelector("[data-menu]")).toBeNull();
    await click(queryIn(await openMenu("project_/b"), "[data-item=colour-none]"));
    await click(queryIn(await openMenu("project_/a"), "[data-item=pin]"));

    const global = await openMenu("global_folder");
    expect(global.dataset.menu).toBe("global");
    expect(items(global)).toEqual(["rename", ...colours.map((c) => `colour-${c}`), "new-topic"]);
    await click(queryIn(global, "[data-item=colour-teal]"));
    await click(queryIn(await openMenu("global_folder"), "[data-item=new-topic]"));
    await click(queryIn(await openMenu("project_/a"), "[data-item=new-topic]"));

    const topic = await openMenu("global_topic_t2");
    expect(topic.dataset.menu).toBe("topic");
    expect(items(topic)).toEqual(["rename", "pin", "delete-topic", "trash-topic"]);
    await click(queryIn(topic, "[data-item=pin]"));
    await click(queryIn(await openMenu("global_topic_t1"), "[data-item=unpin]"));

    expect(changes()).toEqual([
      "SetProjectPinned",
      "SetProjectColor",
      "SetProjectPinned",
      "SetProjectColor",
      "CreateTopic",
      "CreateTopic",
      "SetTopicPinned",
      "SetTopicPinned",
    ]);
    expect(callsOf("SetProjectPinned")).toEqual([["/b", false], ["/a", true]]);
    expect(callsOf("SetProjectColor")).toEqual([["/b", ""], ["", "teal"]]);
    expect(callsOf("CreateTopic")).toEqual([["global", "", ""], ["project", "/a", ""]]);
    expect(callsOf("SetTopicPinned")).toEqual([["t2", true], ["t1", false]]);
    // A new topic is opened at once.
    expect(opened).toEqual([["global", "", "t9", ""], ["project", "/a", "t9", ""]]);
  });

  it("open on the context menu and are worked by keyboard", async () => {
    await mount();
    await dispatch(row("global_topic_t1"), new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    const menu = $("[data-menu=topic]");
    expect(document.activeElement).toBe(queryIn(menu, "[data-item=rename]"));
    await press(menu, "ArrowDown");
    expect(document.activeElement).toBe(queryIn(menu, "[data-item=unpin]"));
    await press(menu, "ArrowUp");
    await press(menu, "ArrowUp");
    expect(document.activeElement).toBe(queryIn(menu, "[data-item=trash-topic]"));
    await press(menu, "ArrowDown");
    expect(document.activeElement).toBe(queryIn(menu, "[data-item=rename]"));
    // A press outside closes the menu; its own button closes it too.
    await dispatch(document.body, new MouseEvent("pointerdown", { bubbles: true }));
    expect(root.querySelector("[data-menu]")).toBeNull();
    const more = queryIn(row("global_topic_t1"), ".node-more");
    await click(more);
    await dispatch(more, new MouseEvent("pointerdown", { bubbles: true }));
    await click(more);
    expect(root.querySelector("[data-menu]")).toBeNull();
    await click(more);
    await press($("[data-menu=topic]"), "Escape");
    expect(root.querySelector("[data-menu]")).toBeNull();
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(document.activeElement).toBe(queryIn(row("global_topic_t1"), ".node-more"));
    // A session row has no menu.
    await dispatch(row("global_session_1"), new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    expect(root.querySelector("[data-menu]")).toBeNull();
  });
});

describe("topic removal", () => {
  const confirmBox = (key: string) => queryIn(row(key).parentElement ?? root, "[role=alertdialog]");

  it("asks first, then forgets or trashes the topic; keeping changes nothing", async () => {
    await mount();
    await click(queryIn(await openMenu("global_topic_t2"), "[data-item=delete-topic]"));
    expect(confirmBox("global_topic_t2").dataset.confirm).toBe("delete-topic");
    expect(confirmBox("global_topic_t2").textContent).toContain("“Two”");
    await click(queryIn(confirmBox("global_topic_t2"), "[data-action=keep]"));
    expect(root.querySelector("[role=alertdialog]")).toBeNull();
    await click(queryIn(await openMenu("global_topic_t2"), "[data-item=delete-topic]"));
    await click(queryIn(confirmBox("global_topic_t2"), "[data-action=confirm]"));
    await click(queryIn(await openMenu("topic_t3"), "[data-item=trash-topic]"));
    expect(confirmBox("topic_t3").dataset.confirm).toBe("trash-topic");
    await click(queryIn(confirmBox("topic_t3"), "[data-action=confirm]"));
    expect(root.querySelector("[role=alertdialog]")).toBeNull();
    expect(changes()).toEqual(["DeleteTopic", "TrashTopic"]);
    expect(callsOf("DeleteTopic")).toEqual([["t2"]]);
    expect(callsOf("TrashTopic")).toEqual([["t3"]]);
  });

  it("shows the refusal of a trash while work runs as the shell wrote it", async () => {
    const refusal =
      "wait for the session to finish, answer pending prompts, and stop background jobs before archiving this topic";
    fake.answer("TrashTopic", () => {
      throw new Error(refusal);
    });
    await mount();
    await click(queryIn(await openMenu("global_topic_t1"), "[data-item=trash-topic]"));
    await click(queryIn(confirmBox("global_topic_t1"), "[data-action=confirm]"));
    expect($("[data-sidebar-error]").textContent).toBe(refusal);
    expect(row("global_topic_t1")).toBeTruthy();
  });
});

describe("inline rename", () => {
  async function renameTo(key: string, value: string, finish = "Enter") {
    await click(queryIn(await openMenu(key), "[data-item=rename]"));
    // The menu's focus hand-back leaves the field its focus.
    await act(() => new Promise((r) => setTimeout(r, 0)));
    const field = queryIn(row(key), ".rename-field") as HTMLInputElement;
    await act(() => {
      field.value = value;
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await press(field, finish);
  }

  it("renames topics, projects and the global folder on Enter, and drops the name on Escape", async () => {
    await mount();
    await renameTo("global_topic_t1", "Talk");
    await renameTo("project_/a", "Alpha");
    await renameTo("global_folder", "Mine");
    await renameTo("project_/b", "Beta", "Escape");
    // The same name again changes nothing.
    await renameTo("topic_t3", "B topic");
    expect(callsOf("RenameTopic")).toEqual([["t1", "Talk"]]);
    expect(callsOf("RenameProject")).toEqual([["/a", "Alpha"], ["", "Mine"]]);
    expect(root.querySelector(".rename-field")).toBeNull();
  });

  it("shows a refusal's text and keeps the old label", async () => {
    fake.answer("RenameProject", () => {
      throw new Error('project "/a" not found');
    });
    await mount();
    await renameTo("project_/a", "Alpha");
    expect($("[data-sidebar-error]").textContent).toBe('project "/a" not found');
    expect(queryIn(row("project_/a"), ".node-label").textContent).toBe("a");
    // The next operation that succeeds takes the text away.
    await click(queryIn(await openMenu("project_/a"), "[data-item=pin]"));
    expect(root.querySelector("[data-sidebar-error]")).toBeNull();
  });
});

describe("drag reorder", () => {
  const drag = async (from: string, to: string) => {
    await dispatch(row(from), new Event("dragstart", { bubbles: true }));
    await dispatch(row(to), new Event("dragover", { bubbles: true, cancelable: true }));
    expect(row(to).dataset.drop).toBe("after");
    await dispatch(row(to), new Event("drop", { bubbles: true, cancelable: true }));
  };

  it("sends every project once and the global folder where it was dropped", async () => {
    await mount();
    await drag("global_folder", "project_/a");
    await drag("project_/b", "global_folder");
    expect(callsOf("ReorderProjects")).toEqual([[["/b", "/a", "__global__"]], [["__global__", "/b", "/a"]]]);
    expect(row("global_folder").dataset.drop).toBeUndefined();
  });

  it("shows a refused order's text", async () => {
    fake.answer("ReorderProjects", () => {
      throw new Error("project order length mismatch");
    });
    await mount();
    await drag("project_/a", "project_/b");
    expect($("[data-sidebar-error]").textContent).toBe("project order length mismatch");
  });

  it("builds the order before or after the target, and none when nothing moves", () => {
    expect(droppedOrder(tree, "project_/a", "project_/b", true)).toEqual(["/a", "/b", "__global__"]);
    expect(droppedOrder(tree, "project_/b", "project_/a", false)).toEqual(["__global__", "/a", "/b"]);
    expect(droppedOrder(tree, "project_/b", "global_folder", true)).toBeNull();
    expect(droppedOrder(tree, "project_/a", "project_/a", true)).toBeNull();
    expect(droppedOrder(tree, "topic_t3", "project_/a", true)).toBeNull();
    expect(droppedOrder(tree, "project_/a", "global_topic_t1", true)).toBeNull();
  });
});

describe("sidebar helpers", () => {
  it.each<[Partial<ProjectNode>, string | undefined]>([
    [{ status: "waiting_confirmation" }, "waiting"],
    [{ status: "error", running: true }, "error"],
    [{ status: "paused" }, "paused"],
    [{ status: "streaming" }, "running"],
    [{ status: "background_job" }, "running"],
    [{ running: true }, "running"],
    [{}, undefined],
  ])("gives %o the dot %s", (extra, want) => {
    expect(nodeDot({ key: "k", kind: "topic", label: "", ...extra })).toBe(want);
  });

  it("tells times shortly", () => {
    const at = 1_000_000_000_000;
    expect(relativeTime(0, at)).toBe("");
    expect(relativeTime(at - 30_000, at)).toBe("just now");
    expect(relativeTime(at + 5000, at)).toBe("just now");
    expect(relativeTime(at - 3 * 3_600_000, at)).toBe("3 h ago");
    expect(relativeTime(at - 2 * 86_400_000, at)).toBe("2 d ago");
  });
});
