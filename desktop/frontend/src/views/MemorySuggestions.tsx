// Memory and skill suggestions mined from the workspace's recent sessions, on the memory section.
export function MemorySuggestions() {
  return <div data-memory-suggestions="" />;
}
