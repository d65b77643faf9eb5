// The conversation views: the pane of the shown conversation with its rows,
// open questions (cards), composer and pickers.
export { Pane } from "./pane";
export { RowList } from "./row-list";
export { RowView } from "./rows";
export { Questions } from "./questions";
export { Composer } from "./composer";
export { Pickers } from "./pickers";
export { ReadOnlyBanner } from "./read-only-banner";
export { SubagentPanel } from "./subagent-panel";
export { SideQuestion } from "./side-question";
export { CommandMenu } from "./command-menu";
export { PaneStrip } from "./pane-strip";
