import { asError, type BatchSink, type Transport } from "./transport";

export const callPath = "/__kestovan_bridge/call";
export const eventsPath = "/__kestovan_bridge/events";

export interface HTTPTransportOptions {
  token: string;
  fetch?: typeof fetch;
  // Waits before a reconnection; replaced in tests.
  sleep?: (ms: number) => Promise<void>;
  // Reports stream failures (console.warn by default).
  warn?: (message: string) => void;
}

// Reconnection delays of the event stream: doubling from the first to the last, reset whenever a
// stream opens.
export const reconnectDelays = { firstMs: 250, maxMs: 5000 };

const defaultSleep = (ms: number) =>
  new Promise<void>((resolve) => {
    setTimeout(resolve, ms);
  });

// Splits a text/event-stream into the JSON values of its "data:" fields, one per message. A
// message whose data is not JSON is reported and skipped; the messages around it still count.
export class EventStreamParser {
  private buffer = "";

  constructor(private readonly warn: (message: string) => void = (m) => {
    console.warn(m);
  }) {}

  push(text: string): unknown[] {
    this.buffer += text.replace(/\r\n?/g, "\n");
    const out: unknown[] = [];
    for (;;) {
      const end = this.buffer.indexOf("\n\n");
      if (end < 0) break;
      const block = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 2);
      const data: string[] = [];
      for (const line of block.split("\n")) {
        if (line.startsWith("data:")) data.push(line.slice(line.startsWith("data: ") ? 6 : 5));
      }
      if (data.length === 0) continue;
      try {
        out.push(JSON.parse(data.join("\n")));
      } catch (reason) {
        this.warn(`bridge: event batch skipped: ${asError(reason).message}`);
      }
    }
    return out;
  }
}

export function httpTransport(options: HTTPTransportOptions): Transport {
  const doFetch = options.fetch ?? ((input, init) => fetch(input, init));
  const sleep = options.sleep ?? defaultSleep;
  const warn = options.warn ??
    ((message: string) => {
      console.warn(message);
    });
  const authorization = `Bearer ${options.token}`;
  const stop = new AbortController();
  const stopped = () => stop.signal.aborted;

  // One stream, until it ends. However it ends, its connection is let go before the next opens.
  async function stream(deliver: BatchSink, onOpen: () => void): Promise<void> {
    const res = await doFetch(eventsPath, {
      headers: { Authorization: authorization, Accept: "text/event-stream" },
      cache: "no-store",
      signal: stop.signal,
    });
    if (!res.ok || !res.body) {
      res.body?.cancel().catch(() => undefined);
      throw new Error(`bridge: event stream refused: HTTP ${String(res.status)}`);
    }
    const reader = res.body.getReader();
    try {
      const decoder = new TextDecoder();
      const parser = new EventStreamParser(warn);
      onOpen();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        for (const batch of parser.push(decoder.decode(value, { stream: true }))) deliver(batch);
      }
    } finally {
      reader.cancel().catch(() => undefined);
    }
  }

  async function run(deliver: BatchSink, onOpen: () => void) {
    let delay = reconnectDelays.firstMs;
    // A stream that opened starts the delays over, however it ends later.
    const opened = () => {
      delay = reconnectDelays.firstMs;
      onOpen();
    };
    while (!stopped()) {
      try {
        await stream(deliver, opened);
        warn("bridge: event stream ended; reconnecting");
      } catch (reason) {
        if (stopped()) return;
        warn(`bridge: event stream failed: ${asError(reason).message}; reconnecting`);
      }
      if (stopped()) return;
      await sleep(delay);
      delay = Math.min(delay * 2, reconnectDelays.maxMs);
    }
  }

  return {
    async send(callJSON) {
      let res: Response;
      try {
        res = await doFetch(callPath, {
          method: "POST",
          headers: { Authorization: authorization, "Content-Type": "application/json" },
          body: callJSON,
          cache: "no-store",
        });
      } catch (reason) {
        throw new Error(`bridge: call failed: ${asError(reason).message}`);
      }
      const text = await res.text();
      if (res.ok) return text;
      // 422 carries the failed call's own text; other refusals (401, 403) their reason.
      if (res.status === 422 || text.trim() !== "") throw new Error(text);
      throw new Error(`bridge: call failed: HTTP ${String(res.status)}`);
    },
    listen(deliver, onOpen) {
      void run(deliver, onOpen);
    },
    close() {
      stop.abort();
    },
  };
}
