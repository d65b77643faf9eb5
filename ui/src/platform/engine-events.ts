// Messages on the onEvent channel of brel_spawn: the agent's output, cut into
// pieces by the native side, and its exit.
export type EngineEvent = { type: "stdout"; line: string } | { type: "part"; text: string } | { type: "stderr"; line: string } | { type: "exit"; code: number | null };
