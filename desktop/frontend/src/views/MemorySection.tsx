// The memory section of the settings page: what the active tab's agent remembers.
import { MemorySuggestions } from "./MemorySuggestions";

export function MemorySection() {
  return (
    <section class="settings-section" data-memory-section="">
      <MemorySuggestions />
    </section>
  );
}
