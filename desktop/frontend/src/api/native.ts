// The shell's native dialogs that the page asks for.
import { call } from "../bridge";

export interface NativeConfirmRequest {
  title: string;
  message: string;
  detail: string;
  confirmLabel: string;
  cancelLabel: string;
  // A warning dialog whose default button is the cancel one.
  destructive: boolean;
}

// Whether the user pressed the confirm button of the shell's dialog.
export async function ConfirmAction(request: NativeConfirmRequest): Promise<boolean> {
  return (await call<unknown>("ConfirmAction", request)) === true;
}
