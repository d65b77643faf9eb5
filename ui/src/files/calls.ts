// The native commands the workspace views use, as one injectable function so
// engines can be driven by a double in tests.
import { call, type ArgsOf, type ResultOf } from "../platform/commands";
import { IpcChannel } from "../platform/bridge";
import type { WatchBatch } from "../platform/commands";

export type WorkspaceCommand = "fs_list" | "fs_read_bytes" | "fs_stat" | "fs_write_checked" | "fs_watch" | "fs_unwatch" | "git_status" | "git_diff_file";

export type WorkspaceCall = <K extends WorkspaceCommand>(name: K, args: ArgsOf<K>) => Promise<ResultOf<K>>;

export const nativeCall: WorkspaceCall = (name, args) => (call as (n: string, a: unknown) => Promise<never>)(name, args);

/** Makes the channel a watch reports on; tests pass their own. */
export type ChannelMaker = (handler: (batch: WatchBatch) => void) => IpcChannel<WatchBatch>;
export const nativeChannel: ChannelMaker = (handler) => new IpcChannel<WatchBatch>(handler);
