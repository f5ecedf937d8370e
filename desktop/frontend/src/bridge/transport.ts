// A transport carries calls to the shell and events back from it. The page talks to one of two:
// the web view's script message handler, or the test host's HTTP endpoints.

// Receives one batch of events: a JSON array of [name, ...payload] arrays.
export type BatchSink = (batch: unknown) => void;

export interface Transport {
  // Sends the call's JSON text; resolves to the reply (the result's JSON text) or rejects with an
  // Error carrying the failed call's text.
  send(callJSON: string): Promise<unknown>;
  // Starts event delivery. onOpen runs each time events are flowing (once for the web view; after
  // every (re)connection of the test host's stream), so the shell can be told the page listens.
  listen(deliver: BatchSink, onOpen: () => void): void;
  // Stops event delivery (tests, page teardown).
  close(): void;
}

// Any rejection reason as an Error whose message is the shell's text.
export function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === "string") return new Error(reason);
  if (typeof reason === "object" && reason !== null && "message" in reason) {
    const message = reason.message;
    if (typeof message === "string") return new Error(message);
  }
  return new Error(String(reason));
}

// The text of any rejection reason, for an error line.
export const messageOf = (reason: unknown): string => asError(reason).message;
