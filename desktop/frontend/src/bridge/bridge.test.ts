import { afterEach, describe, expect, it, vi } from "vitest";
import { call, chooseTransport, deliverBatch, onEvent, setTransport, shellDrag, shellResize, startBridge } from ".";
import { EventStreamParser, httpTransport, reconnectDelays } from "./http";
import { webViewTransport, type WebViewHost } from "./webview";
import { settle } from "../testing";

afterEach(() => {
  setTransport(null);
});

function fakeWebView(reply: (message: string) => Promise<unknown>) {
  const posted: string[] = [];
  const host: WebViewHost = {
    webkit: {
      messageHandlers: {
        kestovan: {
          postMessage(message: string) {
            posted.push(message);
            return reply(message);
          },
        },
      },
    },
  };
  return { host, posted };
}

describe("calls over the web view", () => {
  it("sends the call as JSON and parses the reply", async () => {
    const { host, posted } = fakeWebView(() => Promise.resolve('{"a":[1,2]}'));
    setTransport(webViewTransport(host));
    await expect(call("SaveWindowState", 800, 600, 1, 2, true)).resolves.toEqual({ a: [1, 2] });
    expect(JSON.parse(posted[0] ?? "")).toEqual({ op: "SaveWindowState", args: [800, 600, 1, 2, true] });
    await shellResize("se");
    await shellDrag();
    expect(posted.slice(1).map((m) => JSON.parse(m) as unknown)).toEqual([
      { op: "shell:resize", args: ["se"] },
      { op: "shell:drag", args: [] },
    ]);
  });

  it.each([
    ["an Error", new Error("window x -101 out of range [-100, 100000]")],
    ["a string", "window x -101 out of range [-100, 100000]"],
    ["an object with a message", { message: "window x -101 out of range [-100, 100000]" }],
  ])("rejects with the error text when the reply is %s", async (_, reason) => {
    const { host } = fakeWebView(() => Promise.reject(reason as Error));
    setTransport(webViewTransport(host));
    const err = await call("SaveWindowState").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe("window x -101 out of range [-100, 100000]");
  });

  it("receives events through window.__kestovanEvents after subscribing, then says ready", async () => {
    const { host, posted } = fakeWebView(() => Promise.resolve("null"));
    const got: unknown[][] = [];
    const off = onEvent("shell:files-dropped", (...payload) => got.push(payload));
    startBridge(webViewTransport(host));
    await settle();
    expect(posted.map((m) => (JSON.parse(m) as { op: string }).op)).toEqual(["shell:ready"]);
    host.__kestovanEvents?.([["shell:files-dropped", ["/a"]], ["other", 1], ["shell:files-dropped", ["/b"]]]);
    expect(got).toEqual([[["/a"]], [["/b"]]]);
    off();
  });
});

describe("event delivery", () => {
  it("delivers in order to listeners of the name, survives a failing listener, unsubscribes", () => {
    const seen: string[] = [];
    const offA = onEvent("x", (v) => seen.push(`a${String(v)}`));
    const offBad = onEvent("x", () => {
      throw new Error("listener fault");
    });
    const offB = onEvent("x", (v) => seen.push(`b${String(v)}`));
    const offY = onEvent("y", (v) => seen.push(`y${String(v)}`));
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    deliverBatch([["x", 1], ["y", 2], "not an event", ["x", 3]]);
    expect(seen).toEqual(["a1", "b1", "y2", "a3", "b3"]);
    offA();
    deliverBatch([["x", 4]]);
    deliverBatch({ not: "a list" });
    expect(seen.slice(5)).toEqual(["b4"]);
    offB();
    offBad();
    offY();
  });
});

// A fake response whose body the test feeds chunk by chunk; it records whether the reader let the
// body go.
function streamResponse(status = 200) {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const state = { cancelled: false };
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      controller = c;
    },
    cancel() {
      state.cancelled = true;
    },
  });
  const enc = new TextEncoder();
  return {
    response: { ok: status === 200, status, body, text: () => Promise.resolve("") } as unknown as Response,
    state,
    push: (text: string) => {
      controller.enqueue(enc.encode(text));
    },
    end: () => {
      controller.close();
    },
    fail: () => {
      controller.error(new TypeError("network error"));
    },
  };
}

// A transport whose event requests are answered, in turn, by responses (then never again), whose
// calls answer null, and whose requests, sleeps and warnings are recorded.
function scriptedTransport(responses: Response[]) {
  const requests: string[] = [];
  const sleeps: number[] = [];
  const warnings: string[] = [];
  let asked = 0;
  const fetchFake = (url: string, init?: RequestInit) => {
    const auth = (init?.headers as Record<string, string>).Authorization ?? "";
    if (url === "/__kestovan_bridge/call") {
      requests.push(`call ${init?.body as string} ${auth}`);
      return Promise.resolve(textResponse(200, "null"));
    }
    requests.push(`events ${auth}`);
    const r = responses[asked++];
    return r ? Promise.resolve(r) : new Promise<Response>(() => undefined);
  };
  const transport = httpTransport({
    token: "tok",
    fetch: fetchFake as typeof fetch,
    sleep: (ms) => {
      sleeps.push(ms);
      return Promise.resolve();
    },
    warn: (m) => warnings.push(m),
  });
  return { transport, requests, sleeps, warnings, asked: () => asked };
}

async function settleLong() {
  for (let i = 0; i < 6; i++) await settle();
}

function textResponse(status: number, text: string): Response {
  return { ok: status >= 200 && status < 300, status, body: null, text: () => Promise.resolve(text) } as unknown as Response;
}

describe("the test host's HTTP transport", () => {
  it("takes the token from the fragment, removes the fragment and sends it as a bearer", async () => {
    window.history.replaceState(null, "", `/app/?x=1#token=${"ab".repeat(32)}`);
    const fetchMock = vi.fn((..._: [string, RequestInit]) => Promise.resolve(textResponse(200, '"linux"')));
    vi.stubGlobal("fetch", fetchMock);
    setTransport(chooseTransport(window));
    expect(window.location.hash).toBe("");
    expect(window.location.pathname + window.location.search).toBe("/app/?x=1");
    await expect(call("Platform")).resolves.toBe("linux");
    const [url, init] = fetchMock.mock.calls[0] ?? [];
    expect(url).toBe("/__kestovan_bridge/call");
    expect(init?.method).toBe("POST");
    expect(init?.headers).toEqual({
      Authorization: `Bearer ${"ab".repeat(32)}`,
      "Content-Type": "application/json",
    });
    expect(init?.body).toBe('{"op":"Platform","args":[]}');
    vi.unstubAllGlobals();
  });

  it.each([
    [422, "window width 399 out of range [400, 100000]", "window width 399 out of range [400, 100000]"],
    [403, "bridge: origin not allowed: http://evil.test", "bridge: origin not allowed: http://evil.test"],
    [401, "", "bridge: call failed: HTTP 401"],
  ])("a %d answer rejects with its text", async (status, body, message) => {
    setTransport(httpTransport({ token: "t", fetch: () => Promise.resolve(textResponse(status, body)) }));
    await expect(call("SaveWindowState")).rejects.toThrow(new Error(message));
  });

  it("turns a network failure into an Error", async () => {
    setTransport(httpTransport({ token: "t", fetch: () => Promise.reject(new TypeError("Failed to fetch")) }));
    await expect(call("Platform")).rejects.toThrow("bridge: call failed: Failed to fetch");
  });

  it("reads batches from the stream in order, says ready once it is open, and reconnects", async () => {
    const streams = [streamResponse(), streamResponse()];
    const { transport: t, requests, sleeps, warnings } = scriptedTransport([
      textResponse(503, "busy"),
      ...streams.map((s) => s.response),
    ]);
    const got: unknown[] = [];
    const off = onEvent("e", (v) => got.push(v));
    startBridge(t);
    await settle();
    await settle();
    expect(requests).toEqual(["events Bearer tok", "events Bearer tok", 'call {"op":"shell:ready","args":[]} Bearer tok']);
    const first = streams[0];
    if (!first) throw new Error("no stream");
    // Batches split across chunks, with CRLF line ends and a keep-alive comment between them.
    first.push('data: [["e",1],["e",2]]\n');
    first.push('\n: keep-alive\n\ndata: [["e",3]]\r\n\r');
    first.push("\ndata: [[\"e\",4]]\n\n");
    await settle();
    expect(got).toEqual([1, 2, 3, 4]);
    first.end();
    for (let i = 0; i < 4; i++) await settle();
    const second = streams[1];
    if (!second) throw new Error("no stream");
    second.push('data: [["e",5]]\n\n');
    await settle();
    expect(got).toEqual([1, 2, 3, 4, 5]);
    // The refused first stream waited the first delay; the ended one again the first, since it
    // had opened.
    expect(sleeps).toEqual([reconnectDelays.firstMs, reconnectDelays.firstMs]);
    expect(requests.filter((r) => r.startsWith("call"))).toHaveLength(2);
    expect(warnings).toHaveLength(2);
    off();
  });

  it("backs off, doubling up to the limit, while the stream stays refused", async () => {
    const sleeps: number[] = [];
    let transport: ReturnType<typeof httpTransport> | null = null;
    transport = httpTransport({
      token: "tok",
      fetch: () => Promise.reject(new TypeError("connection refused")),
      sleep: (ms) => {
        sleeps.push(ms);
        if (sleeps.length === 7) transport?.close();
        return Promise.resolve();
      },
      warn: () => undefined,
    });
    transport.listen(() => undefined, () => undefined);
    for (let i = 0; i < 20; i++) await settle();
    expect(sleeps).toEqual([250, 500, 1000, 2000, 4000, 5000, 5000]);
  });
});

describe("the event stream's failures", () => {
  it("skips only a batch that is not JSON, keeping the rest of its chunk", async () => {
    const s = streamResponse();
    const { transport, warnings } = scriptedTransport([s.response]);
    const got: unknown[] = [];
    transport.listen((batch) => got.push(batch), () => undefined);
    await settleLong();
    s.push('data: [["e",1]]\n\ndata: [["e",\n\ndata: [["e",2]]\n\n');
    s.push('data: [["e",3]]\n\n');
    await settleLong();
    expect(got).toEqual([[["e", 1]], [["e", 2]], [["e", 3]]]);
    expect(warnings).toHaveLength(1);
    expect(warnings[0]).toMatch(/^bridge: event batch skipped: /);
    expect(s.state.cancelled).toBe(false);
    transport.close();
  });

  it("lets a stream's connection go before opening the next when reading it fails", async () => {
    const first = streamResponse();
    const second = streamResponse();
    const { transport, asked } = scriptedTransport([first.response, second.response]);
    let calls = 0;
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    transport.listen(() => {
      calls++;
      throw new Error("delivery fault");
    }, () => undefined);
    await settleLong();
    first.push('data: [["e",1]]\n\ndata: [["e",2]]\n\n');
    await settleLong();
    expect(calls).toBe(1);
    expect(first.state.cancelled).toBe(true);
    expect(asked()).toBe(2);
    expect(second.state.cancelled).toBe(false);
    transport.close();
  });

  it("starts the delays over once a stream opens, even when it then fails", async () => {
    const opened = streamResponse();
    const { transport, sleeps } = scriptedTransport([
      textResponse(503, "busy"),
      opened.response,
      textResponse(401, ""),
    ]);
    transport.listen(() => undefined, () => undefined);
    await settleLong();
    opened.fail();
    await settleLong();
    // Refused: the first delay; opened then failed: the first again; refused: doubled.
    expect(sleeps).toEqual([reconnectDelays.firstMs, reconnectDelays.firstMs, reconnectDelays.firstMs * 2]);
    transport.close();
  });

  it("lets the body of a refused stream go", async () => {
    const refused = streamResponse(503);
    const { transport, sleeps } = scriptedTransport([refused.response]);
    transport.listen(() => undefined, () => undefined);
    await settleLong();
    expect(refused.state.cancelled).toBe(true);
    expect(sleeps).toEqual([reconnectDelays.firstMs]);
    transport.close();
  });
});

describe("event stream parsing", () => {
  it("joins multi-line data and skips messages without data", () => {
    const p = new EventStreamParser();
    expect(p.push("event: x\n\ndata: [1,\ndata: 2]\n\ndata:[3]")).toEqual([[1, 2]]);
    expect(p.push("\n\n")).toEqual([[3]]);
  });

  it("reports a message that is not JSON and goes on", () => {
    const warnings: string[] = [];
    const p = new EventStreamParser((m) => warnings.push(m));
    expect(p.push("data: [1\n\ndata: {\"a\":\ndata: 1}\n\ndata: oops\n\n")).toEqual([{ a: 1 }]);
    expect(warnings).toHaveLength(2);
  });
});
