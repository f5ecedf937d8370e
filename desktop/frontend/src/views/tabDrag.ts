// Where a dragged tab lands: among the other tabs, before the first one whose middle is to the
// right of the pointer. The places are those of the strip as it was when the drag began.

export interface Span {
  left: number;
  width: number;
}

// The tab ids in their new order with dragged put down at pointer x. An id without a known
// place counts as left of the pointer; an unknown dragged id changes nothing.
export function dragOrder(
  ids: readonly string[],
  places: ReadonlyMap<string, Span>,
  dragged: string,
  x: number,
): string[] {
  if (!ids.includes(dragged)) return [...ids];
  const others = ids.filter((id) => id !== dragged);
  let at = 0;
  for (const id of others) {
    const p = places.get(id);
    if (p && p.left + p.width / 2 > x) break;
    at++;
  }
  return [...others.slice(0, at), dragged, ...others.slice(at)];
}

export const sameOrder = (a: readonly string[], b: readonly string[]) =>
  a.length === b.length && a.every((id, i) => id === b[i]);
