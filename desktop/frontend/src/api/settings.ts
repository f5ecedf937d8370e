// The settings page's own operations (the providers' are in providers.ts).
import { call } from "../bridge";

// Rebuilds the active tab from the configuration files as they are on disk; nothing is saved.
export function ReloadSettings(): Promise<null> {
  return call<null>("ReloadSettings");
}
