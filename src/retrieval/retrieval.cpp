// Keyword retrieval.
