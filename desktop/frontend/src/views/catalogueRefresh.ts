// The settings page refreshes the model catalogues of the added providers by itself: it fetches
// their model lists, merges each into the provider's models as the page shows them and saves
// only the providers whose list, default or vision models would change, each with the
// fingerprint of the view it started from (the shell ignores a stale one). For the same set of
// fingerprints this happens at most once in refreshIntervalMs, never while a refresh is in
// flight, and never on a connection the browser engine marks as data-saving or 2G.
import {
  FetchAllProviderModels,
  SaveProviderModelCatalogs,
  type ProviderModelCatalogUpdate,
  type ProviderView,
} from "../api/providers";
import { obj } from "../api/read";

export const refreshIntervalMs = 30_000;

// The providers a refresh asks about: added ones that have models.
export const refreshable = (providers: readonly ProviderView[]): ProviderView[] =>
  providers.filter((p) => p.added && p.models.length > 0);

// The models shown first, in their order, then the fetched ones not among them.
export function mergeModels(current: readonly string[], fetched: readonly string[]): string[] {
  const seen = new Set(current);
  const out = [...current];
  for (const name of fetched) {
    const m = name.trim();
    if (m === "" || seen.has(m)) continue;
    seen.add(m);
    out.push(m);
  }
  return out;
}

const sameList = (a: readonly string[], b: readonly string[]) =>
  a.length === b.length && a.every((v, i) => v === b[i]);

// The update of one provider for its fetched list, or null when nothing would change.
export function catalogueUpdate(view: ProviderView, fetched: readonly string[]): ProviderModelCatalogUpdate | null {
  const models = mergeModels(view.models, fetched);
  const dflt = models.includes(view.default) ? view.default : (models[0] ?? "");
  const visionModels = view.visionModels.filter((m) => models.includes(m));
  if (sameList(models, view.models) && dflt === view.default && sameList(visionModels, view.visionModels)) {
    return null;
  }
  return { name: view.name, expectedFingerprint: view.modelCatalogFingerprint, models, default: dflt, visionModels };
}

// The updates of the providers whose fetched list would change them, in the providers' order.
export function catalogueUpdates(
  views: readonly ProviderView[],
  fetched: Readonly<Record<string, readonly string[]>>,
): ProviderModelCatalogUpdate[] {
  const out: ProviderModelCatalogUpdate[] = [];
  for (const view of views) {
    const list = Object.prototype.hasOwnProperty.call(fetched, view.name) ? fetched[view.name] : undefined;
    if (list === undefined || list.length === 0) continue;
    const update = catalogueUpdate(view, list);
    if (update) out.push(update);
  }
  return out;
}

// The set of the views' fingerprints, whatever their order.
export const fingerprintSet = (views: readonly ProviderView[]): string =>
  [...new Set(views.map((v) => v.modelCatalogFingerprint))].sort().join("\n");

// False on a connection marked as data-saving or as 2G (navigator.connection, where the engine
// has it).
export function connectionAllowsRefresh(nav: unknown): boolean {
  const c = obj(obj(nav).connection);
  if (c.saveData === true) return false;
  return c.effectiveType !== "2g" && c.effectiveType !== "slow-2g";
}

// When each set of fingerprints last started a refresh within the interval, and whether one
// runs; one per page.
export class CatalogueRefresher {
  private readonly started = new Map<string, number>();
  private running = false;

  constructor(private readonly intervalMs = refreshIntervalMs) {}

  // Whether a refresh of set may start at now; if so it counts as started. Sets whose start is
  // an interval old or more are forgotten, so the map holds only the recent ones.
  begin(set: string, now: number): boolean {
    if (this.running) return false;
    for (const [known, at] of this.started) {
      if (now - at >= this.intervalMs) this.started.delete(known);
    }
    if (this.started.has(set)) return false;
    this.running = true;
    this.started.set(set, now);
    return true;
  }

  end(): void {
    this.running = false;
  }

  // One refresh of the providers: the names whose catalogue the shell saved, or null when no
  // refresh ran. A failed fetch leaves its provider out; a refused save rejects.
  async refresh(providers: readonly ProviderView[], nav: unknown, now: number): Promise<string[] | null> {
    const views = refreshable(providers);
    if (views.length === 0 || !connectionAllowsRefresh(nav)) return null;
    if (!this.begin(fingerprintSet(views), now)) return null;
    try {
      const updates = catalogueUpdates(views, await FetchAllProviderModels(views));
      return updates.length === 0 ? [] : await SaveProviderModelCatalogs(updates);
    } finally {
      this.end();
    }
  }
}

// The page's refresher, kept across openings of the settings.
export const pageRefresher = new CatalogueRefresher();
