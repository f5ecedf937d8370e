// Numbers of the status bar and the context panel as the user reads them.

// 950, 12.3k, 128k, 1.2M.
export function formatTokens(n: number): string {
  const abs = Math.abs(n);
  const short = (v: number, unit: string) => `${String(Number(v.toFixed(v < 100 ? 1 : 0)))}${unit}`;
  if (abs < 1000) return String(Math.round(n));
  if (abs < 1_000_000) return short(n / 1000, "k");
  return short(n / 1_000_000, "M");
}

// The share of the window in use, in whole per cent; null without a window.
export function contextPercent(used: number, window: number): number | null {
  if (!(window > 0)) return null;
  return Math.round((used * 100) / window);
}

// A cost with its currency: four decimals below 1, two from there.
export function formatCost(cost: number, currency: string): string {
  const amount = cost.toFixed(Math.abs(cost) < 1 ? 4 : 2);
  return currency === "" ? amount : `${amount} ${currency}`;
}
