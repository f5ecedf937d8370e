// User text helpers.
