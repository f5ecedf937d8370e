// A load that runs once on mount and again on each of the shell's events of the given names,
// at most once per interval however many come (Coalescer); the returned function asks for a
// run the same way. load is told whether the view is still mounted when its answer comes.
import { useCallback, useLayoutEffect, useRef } from "preact/hooks";
import { onEvent } from "../bridge";
import { Coalescer } from "./coalesce";

export function useCoalesced(
  load: (live: () => boolean) => Promise<unknown>,
  intervalMs: number,
  events: readonly string[],
): () => void {
  const latest = useRef(load);
  latest.current = load;
  const coalescer = useRef<Coalescer | null>(null);
  const names = events.join("\n");
  // A layout effect: the listeners are in place before the bridge says the page listens.
  useLayoutEffect(() => {
    let live = true;
    const isLive = () => live;
    const c = new Coalescer(() => latest.current(isLive), intervalMs);
    coalescer.current = c;
    const request = () => {
      c.request();
    };
    const offs = names.split("\n").map((name) => onEvent(name, request));
    request();
    return () => {
      live = false;
      c.stop();
      coalescer.current = null;
      for (const off of offs) off();
    };
  }, [intervalMs, names]);
  return useCallback(() => {
    coalescer.current?.request();
  }, []);
}
