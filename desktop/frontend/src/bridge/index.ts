// The page's side of the shell protocol: calls of bound operations, shell events and the shell's
// own window operations, over whichever transport the page was opened with.
import { httpTransport } from "./http";
import { asError, type Transport } from "./transport";
import { hasWebViewHandler, webViewTransport, type WebViewHost } from "./webview";

export { messageOf, type Transport } from "./transport";

export type ResizeEdge = "n" | "ne" | "e" | "se" | "s" | "sw" | "w" | "nw";
export const resizeEdges: readonly ResizeEdge[] = ["n", "ne", "e", "se", "s", "sw", "w", "nw"];

type Listener = (...payload: unknown[]) => void;

let transport: Transport | null = null;
const listeners = new Map<string, Set<Listener>>();

// Picks the transport of the page as it was opened: the web view's message handler when present,
// else the test host's HTTP endpoints with the token of the fragment "#token=...". The fragment
// is removed at once so the token stays out of the history, reloads and copied links.
export function chooseTransport(win: Window & WebViewHost = window): Transport {
  if (hasWebViewHandler(win)) return webViewTransport(win);
  const token = /^#token=([0-9A-Fa-f]+)$/.exec(win.location.hash)?.[1] ?? "";
  if (win.location.hash !== "") {
    win.history.replaceState(win.history.state, "", win.location.pathname + win.location.search);
  }
  return httpTransport({ token });
}

// Uses t for every later call and event (startBridge and the tests); closes the previous one.
export function setTransport(t: Transport | null): void {
  transport?.close();
  transport = t;
}

function current(): Transport {
  transport ??= chooseTransport();
  return transport;
}

// Calls a bound operation (or a "shell:" operation) and resolves to its decoded result. A failed
// call rejects with an Error whose message is the shell's error text.
export async function call<T>(op: string, ...args: unknown[]): Promise<T> {
  const reply = await current()
    .send(JSON.stringify({ op, args }))
    .catch((reason: unknown) => {
      throw asError(reason);
    });
  if (typeof reply !== "string") return reply as T;
  if (reply === "") return undefined as T;
  return JSON.parse(reply) as T;
}

// Registers fn for the events of that name; returns the function that removes it again.
export function onEvent(name: string, listener: Listener): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(listener);
  return () => {
    const s = listeners.get(name);
    s?.delete(listener);
    if (s?.size === 0) listeners.delete(name);
  };
}

// Hands each event of a batch, in order, to the listeners of its name. A listener that throws
// does not keep the others or the later events from theirs.
export function deliverBatch(batch: unknown): void {
  if (!Array.isArray(batch)) {
    console.warn("bridge: event batch is not a list");
    return;
  }
  for (const event of batch as unknown[]) {
    if (!Array.isArray(event) || typeof event[0] !== "string") {
      console.warn("bridge: malformed event");
      continue;
    }
    const [name, ...payload] = event as [string, ...unknown[]];
    const set = listeners.get(name);
    if (!set) continue;
    for (const fn of [...set]) {
      try {
        fn(...payload);
      } catch (err) {
        console.error(`bridge: listener of ${name} failed`, err);
      }
    }
  }
}

// Subscribes to the shell's events, then tells the shell the page is ready for them.
export function startBridge(t: Transport = current()): void {
  if (t !== transport) setTransport(t);
  t.listen(deliverBatch, () => {
    call<null>("shell:ready").catch((err: unknown) => {
      console.error("bridge: shell:ready failed", err);
    });
  });
}

// Starts a window move drag at the pointer's last button press.
export function shellDrag(): Promise<null> {
  return call<null>("shell:drag");
}

// Starts a window resize drag at that edge or corner.
export function shellResize(edge: ResizeEdge): Promise<null> {
  return call<null>("shell:resize", edge);
}
