import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn, settle } from "../testing";
import { RemoteHostPanel, remoteJoin, remoteParent } from "./RemoteHostPanel";

let root: HTMLElement;
let fake: FakeTransport;
// The host's files: path -> body and modification time.
let files: Map<string, { body: string; mtime: number }>;

const entry = (path: string, isDir: boolean) => ({
  name: path.slice(path.lastIndexOf("/") + 1),
  path,
  isDir,
  size: 1,
  mtimeUnix: 1,
  symlink: false,
});

beforeEach(() => {
  setLocale("en");
  files = new Map([["/h/notes.txt", { body: "one", mtime: 100 }]]);
  fake = new FakeTransport()
    .answer("ListRemoteDir", (args) =>
      args[1] === "/h" ? [entry("/h/src", true), entry("/h/notes.txt", false)] : [entry(`${String(args[1])}/a.c`, false)],
    )
    .answer("ReadRemoteFile", (args) => {
      const path = String(args[1]);
      if (path === "/h/big.log") return { path, body: "start", size: 5 << 20, mtimeUnix: 3, truncated: true, binary: false };
      if (path === "/h/src/a.c") return { path, body: "", size: 9, mtimeUnix: 3, truncated: false, binary: true };
      const f = files.get(path);
      if (!f) return { path, body: "", size: 0, mtimeUnix: 0, truncated: false, binary: false, err: "file does not exist" };
      return { path, body: f.body, size: f.body.length, mtimeUnix: f.mtime, truncated: false, binary: false };
    })
    // Writes as the shell makes them: refused as a conflict when the file changed meanwhile.
    .answer("WriteRemoteFile", (args) => {
      const [, path, body, expected] = args as [string, string, string, number];
      const f = files.get(path);
      if (expected > 0 && f && f.mtime !== expected) return { ok: false, conflict: true, newMtimeUnix: 0 };
      files.set(path, { body, mtime: (f?.mtime ?? 0) + 10 });
      return { ok: true, conflict: false, newMtimeUnix: (f?.mtime ?? 0) + 10 };
    })
    .answer("ConfirmAction", () => true)
    .answer("RemoteForwards", () => [{ id: "web", hostId: "box", localPort: 0, remoteHost: "", remotePort: 0, label: "web", state: "active" }])
    .answer("AddRemoteForward", (args) => {
      const input = args[1] as { localPort: number; remoteHost: string; remotePort: number; label: string };
      if (input.localPort < 1 || input.localPort > 65535) throw new Error("forward requires a remote host and ports between 1 and 65535");
      return { id: `L:127.0.0.1:${String(input.localPort)}->${input.remoteHost}:${String(input.remotePort)}`, hostId: "box", ...input, state: "active" };
    })
    .answer("RemoteServerStatus", () => ({ hostId: "box", workspace: "", state: "" }))
    .answer("RemoteServerLogs", (args) => `last ${String(args[1])} lines`)
    .answer("StopRemoteServer", () => {
      throw new Error('host "box" has no managed server workspace');
    });
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
  vi.restoreAllMocks();
});

const $ = (sel: string) => queryIn(root, sel);
const tid = (id: string) => $(`[data-testid="${id}"]`);
const absent = (id: string) => root.querySelector(`[data-testid="${id}"]`) === null;
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);
const fileEntry = (path: string) => $(`[data-testid="remote-file-entry"][data-path="${path}"]`);

async function mount(connected = true) {
  await mountWithBridge(
    <RemoteHostPanel hostId="box" defaultWorkspace="/srv/app" connected={connected} onClose={() => undefined} />,
    root,
    fake,
    2,
  );
}

async function type(el: Element, value: string) {
  await act(() => {
    (el as HTMLInputElement).value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function emit(name: string, payload: unknown) {
  await act(() => {
    fake.emit([name, payload]);
  });
  await act(settle);
}

async function list(path: string) {
  await type(tid("remote-files-path"), path);
  await click(tid("remote-files-go"));
}

describe("remote paths", () => {
  it.each([
    [".", "a", "a"],
    ["/h", "a", "/h/a"],
    ["/h/", "a", "/h/a"],
    ["/", "a", "/a"],
    ["/h", "/abs", "/abs"],
  ])("join %j and %j as %j", (dir, name, want) => {
    expect(remoteJoin(dir, name)).toBe(want);
  });

  it.each([
    ["/h/src", "/h"],
    ["/h/src/", "/h"],
    ["/h", "/"],
    ["/", "/"],
    ["src", "."],
    ["a/b", "a"],
    [".", ".."],
    ["..", "../.."],
  ])("the parent of %j is %j", (path, want) => {
    expect(remoteParent(path)).toBe(want);
  });
});

describe("RemoteHostPanel: files", () => {
  it("lists a folder, opens a subfolder and a file, and saves it with the file's time", async () => {
    await mount();
    await list("/h");
    expect(argsOf("ListRemoteDir")).toEqual([["box", "/h"]]);
    expect(fileEntry("/h/src").dataset.dir).toBe("true");
    expect(fileEntry("/h/notes.txt").dataset.dir).toBe("false");

    await click(queryIn(fileEntry("/h/notes.txt"), "button"));
    const editor = tid("remote-file-editor") as HTMLTextAreaElement;
    expect(editor.value).toBe("one");
    await type(editor, "two");
    await click(tid("remote-file-save"));
    // A second save expects the time the first one left.
    await type(tid("remote-file-editor"), "three");
    await click(tid("remote-file-save"));
    expect(argsOf("WriteRemoteFile")).toEqual([
      ["box", "/h/notes.txt", "two", 100],
      ["box", "/h/notes.txt", "three", 110],
    ]);
    expect(absent("remote-file-conflict")).toBe(true);

    await click(queryIn(fileEntry("/h/src"), "button"));
    expect(argsOf("ListRemoteDir").at(-1)).toEqual(["box", "/h/src"]);
    expect((tid("remote-files-path") as HTMLInputElement).value).toBe("/h/src");
  });

  it("shows a conflict when the file changed on the host: overwrite saves with no expected time, reload reads it again", async () => {
    await mount();
    await list("/h");
    await click(queryIn(fileEntry("/h/notes.txt"), "button"));
    files.set("/h/notes.txt", { body: "theirs", mtime: 500 });
    await type(tid("remote-file-editor"), "mine");
    await click(tid("remote-file-save"));
    expect(files.get("/h/notes.txt")?.body).toBe("theirs");
    expect(tid("remote-file-conflict")).toBeTruthy();

    await click(tid("remote-file-reload"));
    expect((tid("remote-file-editor") as HTMLTextAreaElement).value).toBe("theirs");
    expect(absent("remote-file-conflict")).toBe(true);

    files.set("/h/notes.txt", { body: "newer", mtime: 900 });
    await type(tid("remote-file-editor"), "mine again");
    await click(tid("remote-file-save"));
    await click(tid("remote-file-overwrite"));
    expect(argsOf("WriteRemoteFile").slice(-2)).toEqual([
      ["box", "/h/notes.txt", "mine again", 500],
      ["box", "/h/notes.txt", "mine again", 0],
    ]);
    expect(files.get("/h/notes.txt")?.body).toBe("mine again");
    expect(absent("remote-file-conflict")).toBe(true);
  });

  it("writes once at a time, and reads the time again when the write could not tell it", async () => {
    await mount();
    await list("/h");
    await click(queryIn(fileEntry("/h/notes.txt"), "button"));
    const write = fake.hold("WriteRemoteFile");
    await type(tid("remote-file-editor"), "two");
    await click(tid("remote-file-save"));
    expect((tid("remote-file-save") as HTMLButtonElement).disabled).toBe(true);
    await click(tid("remote-file-save"));
    expect(argsOf("WriteRemoteFile")).toHaveLength(1);
    files.set("/h/notes.txt", { body: "two", mtime: 140 });
    await act(() => {
      write.finish({ ok: true, conflict: false, newMtimeUnix: 0 });
    });
    await act(settle);
    await act(settle);
    expect((tid("remote-file-save") as HTMLButtonElement).disabled).toBe(false);
    fake.answer("WriteRemoteFile", () => ({ ok: true, conflict: false, newMtimeUnix: 150 }));
    await type(tid("remote-file-editor"), "three");
    await click(tid("remote-file-save"));
    expect(argsOf("WriteRemoteFile").at(-1)).toEqual(["box", "/h/notes.txt", "three", 140]);
  });

  it("shows a file cut short or not text without a way to save it, and a read problem as given", async () => {
    fake.answer("ListRemoteDir", () => [entry("/h/big.log", false), entry("/h/src/a.c", false), entry("/h/gone", false)]);
    await mount();
    await list("/h");
    await click(queryIn(fileEntry("/h/big.log"), "button"));
    expect(tid("remote-file-truncated").textContent).toContain(String(5 << 20));
    expect((tid("remote-file-editor") as HTMLTextAreaElement).readOnly).toBe(true);
    expect((tid("remote-file-save") as HTMLButtonElement).disabled).toBe(true);

    await click(queryIn(fileEntry("/h/src/a.c"), "button"));
    expect(tid("remote-file-binary")).toBeTruthy();
    expect(absent("remote-file-editor")).toBe(true);
    expect((tid("remote-file-save") as HTMLButtonElement).disabled).toBe(true);

    await click(queryIn(fileEntry("/h/gone"), "button"));
    expect(tid("remote-file-error").textContent).toBe("file does not exist");
    expect(argsOf("WriteRemoteFile")).toEqual([]);
  });

  it("makes a folder in the listed one, renames in place and deletes a folder only recursively after the confirmation", async () => {
    await mount();
    await list("/h");
    await type($('[name="folderName"]'), "new");
    await click(tid("remote-file-mkdir"));
    expect(argsOf("MkdirRemote")).toEqual([["box", "/h/new"]]);

    await click(queryIn(fileEntry("/h/notes.txt"), '[data-testid="remote-file-rename"]'));
    await type($('[name="renameTo"]'), "done.txt");
    await click($('[data-action="rename-confirm"]'));
    expect(argsOf("RenameRemotePath")).toEqual([["box", "/h/notes.txt", "/h/done.txt"]]);

    await click(queryIn(fileEntry("/h/src"), '[data-testid="remote-file-delete"]'));
    await click(queryIn(fileEntry("/h/notes.txt"), '[data-testid="remote-file-delete"]'));
    await act(settle);
    expect(argsOf("ConfirmAction").map((a) => (a[0] as { message: string }).message)).toEqual([
      "Delete the folder /h/src and everything in it?",
      "Delete /h/notes.txt?",
    ]);
    expect(argsOf("DeleteRemotePath")).toEqual([
      ["box", "/h/src", true],
      ["box", "/h/notes.txt", false],
    ]);

    fake.answer("ConfirmAction", () => false);
    await click(queryIn(fileEntry("/h/src"), '[data-testid="remote-file-delete"]'));
    expect(argsOf("DeleteRemotePath")).toHaveLength(2);
  });
});

describe("RemoteHostPanel: forwards", () => {
  it("lists the forwards on open and on each event of this host; adds with numbers and shows the shell's refusal", async () => {
    await mount();
    const rows = () => [...root.querySelectorAll<HTMLElement>('[data-testid="remote-forward-row"]')].map((r) => r.dataset.id);
    expect(argsOf("RemoteForwards")).toEqual([["box"]]);
    expect(rows()).toEqual(["web"]);

    const form = tid("remote-forward-form");
    await type(queryIn(form, '[name="localPort"]'), "0");
    await type(queryIn(form, '[name="remoteHost"]'), "db");
    await type(queryIn(form, '[name="remotePort"]'), "5432");
    await click(tid("remote-forward-add"));
    expect(tid("remote-forward-error").textContent).toBe("forward requires a remote host and ports between 1 and 65535");

    await type(queryIn(form, '[name="localPort"]'), "15432");
    await click(tid("remote-forward-add"));
    expect(argsOf("AddRemoteForward").at(-1)).toEqual(["box", { localPort: 15432, remoteHost: "db", remotePort: 5432, label: "" }]);
    expect(absent("remote-forward-error")).toBe(true);
    expect(rows()).toEqual(["web", "L:127.0.0.1:15432->db:5432"]);

    await emit("remote:forwards", { hostId: "other", forwards: [] });
    expect(rows()).toHaveLength(2);
    await emit("remote:forwards", {
      hostId: "box",
      forwards: [{ id: "web", hostId: "box", localPort: 0, remoteHost: "", remotePort: 0, label: "web", state: "error", error: "listen: address in use" }],
    });
    expect(rows()).toEqual(["web"]);
    expect($('[data-testid="remote-forward-row"]').textContent).toContain("listen: address in use");

    await click(queryIn($('[data-testid="remote-forward-row"]'), '[data-testid="remote-forward-remove"]'));
    expect(argsOf("RemoveRemoteForward")).toEqual([["box", "web"]]);
    expect(rows()).toEqual([]);
  });
});

describe("RemoteHostPanel: the serve server", () => {
  it("starts for the default workspace, follows the events to a link, and shows refusals and logs", async () => {
    const opened: string[] = [];
    vi.spyOn(window, "open").mockImplementation((url) => {
      opened.push(String(url));
      return null;
    });
    await mount();
    expect(argsOf("RemoteServerStatus")).toEqual([["box"]]);
    expect(tid("remote-serve-state").dataset.state).toBe("stopped");
    await click(tid("remote-serve-start"));
    expect(argsOf("EnsureRemoteServer")).toEqual([["box", "/srv/app"]]);

    await emit("remote:server", { hostId: "box", workspace: "/srv/app", state: "install", message: "uploading" });
    expect(tid("remote-serve-state").dataset.state).toBe("install");
    expect(tid("remote-serve").textContent).toContain("uploading");
    await emit("remote:server", { hostId: "other", workspace: "/x", state: "error", error: "elsewhere" });
    expect(absent("remote-serve-error")).toBe(true);
    await emit("remote:server", { hostId: "box", workspace: "/srv/app", state: "ready", localUrl: "http://127.0.0.1:41234/" });
    const link = tid("remote-serve-url") as HTMLAnchorElement;
    expect(link.getAttribute("href")).toBe("http://127.0.0.1:41234/");
    await click(link);
    expect(opened).toEqual(["http://127.0.0.1:41234/"]);

    await emit("remote:server", { hostId: "box", workspace: "/srv/app", state: "error", error: "health check failed" });
    expect(tid("remote-serve-error").textContent).toBe("health check failed");
    expect(absent("remote-serve-url")).toBe(true);

    await click(tid("remote-serve-stop"));
    expect(tid("remote-serve-error").textContent).toBe('host "box" has no managed server workspace');

    await type($('[name="lines"]'), "50");
    await click(tid("remote-serve-logs"));
    expect(argsOf("RemoteServerLogs")).toEqual([["box", 50]]);
    expect(tid("remote-serve-log-text").textContent).toBe("last 50 lines");
  });

  it("reads the forwards and the server again when the connection comes up", async () => {
    await mount(false);
    await act(() => {
      render(<RemoteHostPanel hostId="box" defaultWorkspace="/srv/app" connected onClose={() => undefined} />, root);
    });
    await act(settle);
    expect(argsOf("RemoteForwards")).toHaveLength(2);
    expect(argsOf("RemoteServerStatus")).toHaveLength(2);
  });
});
