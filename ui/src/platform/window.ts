// The shell's window commands for the calling window (title bar buttons,
// dragging). The shell answers them through its window plugin.

import { invoke } from "./bridge";

/** Window commands a page may send about its own window. */
export type WindowCommand = "start_dragging" | "minimize" | "unminimize" | "maximize" | "unmaximize" | "toggle_maximize" | "close" | "show" | "set_focus";

export async function windowCommand(command: WindowCommand): Promise<void> {
  await invoke(`plugin:window|${command}`);
}
