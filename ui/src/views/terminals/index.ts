// The terminal views: a conversation's shells and its job terminals.
export {};
