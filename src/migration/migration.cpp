// Legacy session import.
