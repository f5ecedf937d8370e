import { asError, type BatchSink, type Transport } from "./transport";

// What the desktop web view puts on window: the "kestovan" script message handler (with reply)
// and, set by the page, the function the shell calls with each batch of events.
export interface WebViewHost {
  webkit?: {
    messageHandlers?: {
      kestovan?: { postMessage(message: string): Promise<unknown> };
    };
  };
  __kestovanEvents?: BatchSink | undefined;
}

export function hasWebViewHandler(host: WebViewHost): boolean {
  return typeof host.webkit?.messageHandlers?.kestovan?.postMessage === "function";
}

export function webViewTransport(host: WebViewHost): Transport {
  return {
    async send(callJSON) {
      const handler = host.webkit?.messageHandlers?.kestovan;
      if (!handler) throw new Error("bridge: the web view's message handler is gone");
      try {
        return await handler.postMessage(callJSON);
      } catch (reason) {
        throw asError(reason);
      }
    },
    listen(deliver, onOpen) {
      host.__kestovanEvents = deliver;
      onOpen();
    },
    close() {
      host.__kestovanEvents = undefined;
    },
  };
}
