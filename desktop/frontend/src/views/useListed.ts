// A list the shell reads for a sidebar section: null until the first answer, [] once a read
// fails (with the warning given). It is read on mount, on each of the shell's events of the
// given names (at most once per interval, useCoalesced), when the returned reload is called, and
// when key changes: a section whose list depends on the active tab or session passes its key.
import { useEffect, useRef, useState } from "preact/hooks";
import { useCoalesced } from "./useCoalesced";

export function useListed<T>(
  list: () => Promise<T[]>,
  warning: string,
  intervalMs: number,
  events: readonly string[],
  key = "",
): { items: T[] | null; reload: () => void } {
  const [items, setItems] = useState<T[] | null>(null);
  const reload = useCoalesced(
    (live) =>
      list().then(
        (got) => {
          if (live()) setItems(got);
        },
        (err: unknown) => {
          console.warn(warning, err);
          if (live()) setItems([]);
        },
      ),
    intervalMs,
    events,
  );
  const shownFor = useRef(key);
  useEffect(() => {
    if (shownFor.current === key) return;
    shownFor.current = key;
    reload();
  }, [key, reload]);
  return { items, reload };
}
