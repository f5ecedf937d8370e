import { useState } from "preact/hooks";
import { messageOf } from "../bridge";

// Runs an operation with a busy flag and an error line: a refusal shows its text, a success
// hands its value to onDone.
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = <T>(op: () => Promise<T>, onDone: (value: T) => void = () => {}) => {
    setBusy(true);
    setError("");
    op().then(
      (value) => {
        setBusy(false);
        onDone(value);
      },
      (err: unknown) => {
        setBusy(false);
        setError(messageOf(err));
      },
    );
  };
  return { busy, error, run };
}
