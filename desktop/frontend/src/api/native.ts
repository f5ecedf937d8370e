// The desktop's native services: a confirmation asked with the system's own dialog (a path shown
// in the file manager is api/files.ts's RevealPath), and a report sent to the crash report
// service.
import { call } from "../bridge";

export interface NativeConfirmRequest {
  title?: string;
  message?: string;
  detail?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  // A warning dialog whose default button is the cancel one.
  destructive?: boolean;
}

// True when the user pressed the confirm button; false when cancelled or when the program has
// no window to ask in.
export async function ConfirmAction(request: NativeConfirmRequest): Promise<boolean> {
  return (await call<unknown>("ConfirmAction", request)) === true;
}
