// The runtime epoch the front end knows for each tab. An event stamped with another epoch comes
// from a runtime the tab no longer has and is dropped.
export class EpochStore {
  private known = new Map<string, { epoch: string; seq: number }>();
  private seq = 0;

  epoch(tabId: string): string {
    return this.known.get(tabId)?.epoch ?? "";
  }

  // An event without an epoch, or for a tab whose epoch is not known yet, is accepted.
  accepts(tabId: string, epoch: string): boolean {
    const known = this.epoch(tabId);
    return epoch === "" || known === "" || known === epoch;
  }

  // "runtime:rebuilt": the tab's runtime now has this epoch.
  rebuilt(tabId: string, epoch: string): void {
    this.known.set(tabId, { epoch, seq: ++this.seq });
  }

  // The mark to take before asking for runtime views, for fromView.
  mark(): number {
    return this.seq;
  }

  // The epoch of a runtime view asked for at mark. A view asked for before the tab's last
  // rebuild notice is older than that notice and changes nothing.
  fromView(tabId: string, epoch: string, mark: number): void {
    const cur = this.known.get(tabId);
    if (cur && cur.seq > mark) return;
    this.known.set(tabId, { epoch, seq: cur?.seq ?? 0 });
  }
}
