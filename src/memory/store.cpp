// Memory store.
