// The desktop's native services: a confirmation asked with the system's own dialog, and a path
// shown selected in the system's file manager.
import { call } from "../bridge";

export interface NativeConfirmRequest {
  title?: string;
  message?: string;
  detail?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  destructive?: boolean;
}

// True when the user pressed the confirm button; false when cancelled or when the program has
// no window to ask in.
export async function ConfirmAction(request: NativeConfirmRequest): Promise<boolean> {
  return (await call<unknown>("ConfirmAction", request)) === true;
}

// Shows any path selected in the file manager (a folder's parent opens when none runs).
export function RevealPath(path: string): Promise<null> {
  return call<null>("RevealPath", path);
}
