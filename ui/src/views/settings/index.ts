// The settings views: preferences, accounts, tools, setup and updates.
export {};
