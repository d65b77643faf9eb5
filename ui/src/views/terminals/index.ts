// The terminal views: a conversation's shells, the agent's commands and its jobs.
export { TerminalsPane, TerminalsToggle } from "./terminals-pane";
