import { describe, expect, it, vi } from "vitest";
import { App } from "../../src/app/app";
import { closeTabGuarded } from "../../src/shortcuts/actions";
import { confirmClose, holdUnloadWhileUnsaved } from "../../src/state/close-guard";
import { commandLine, foregroundGroup } from "../../src/terminals";
import { eachTestOnFakeTimers, installNative, settle } from "../native";
import { quietLog } from "../helpers";

eachTestOnFakeTimers();

describe("what a shell runs, from the process table", () => {
  it.each([
    ["at its prompt", "4242 (bash) S 4200 4242 4242 34816 4242 4194304 0", 4242],
    ["running a command", "4242 (bash) S 4200 4242 4242 34816 4300 4194304 0", 4300],
    ["a name with blanks and parentheses", "4242 (my (odd) sh) S 4200 4242 4242 34816 4300 0", 4300],
    ["no terminal", "4242 (bash) S 4200 4242 4242 0 -1 0", undefined],
    ["not a stat line", "", undefined],
  ])("%s", (_name, stat, group) => {
    expect(foregroundGroup(stat)).toBe(group);
  });

  it("joins the arguments and cuts a long line", () => {
    const bytes = (s: string) => new TextEncoder().encode(s);
    expect(commandLine(bytes("sleep\u0000100\u0000"))).toBe("sleep 100");
    const long = commandLine(bytes(`python3\u0000${"a".repeat(200)}\u0000`));
    expect([...long]).toHaveLength(80);
    expect(long.endsWith("…")).toBe(true);
  });
});

/** The app with two tabs, each with a shell: the first one's shell runs `sleep 100` when `busy`. */
async function twoShells(busy: { value: boolean }) {
  let pid = 500;
  const stat = (own: number, foreground: number) => ({ text: `${own} (bash) S 1 ${own} ${own} 34816 ${foreground} 0`, size: 0, binary: false, tooLarge: false });
  const native = installNative({
    pty_spawn: () => ({ pid: ++pid, shell: "/bin/bash" }),
    fs_read: (args: Record<string, unknown>) => {
      if (args.path === "/proc/501/stat") return stat(501, busy.value ? 900 : 501);
      if (args.path === "/proc/502/stat") return stat(502, 502);
      throw new Error(`no file ${String(args.path)}`);
    },
    fs_read_bytes: (args: Record<string, unknown>) => {
      if (args.path === "/proc/900/cmdline") return { base64: btoa("sleep\u0000100\u0000"), size: 10, mtime: 0 };
      throw new Error(`no file ${String(args.path)}`);
    },
  });
  let n = 0;
  const app = new App({ log: quietLog(), newId: () => `tab-${++n}` });
  app.pool.home = "/home/u";
  app.store.paths.value = native.table.brel_paths as never;
  const first = app.conversations.open({ cwd: "/home/u/p" });
  const second = app.conversations.open({ cwd: "/home/u/q" });
  const firstShell = app.terminals.openShell(first.id, "/home/u/p");
  app.terminals.openShell(second.id, "/home/u/q");
  await settle();
  return { app, native, first, second, firstShell };
}

describe("closing while a shell runs a command", () => {
  const asked = () => vi.fn((_text: string, _answers?: { keep: string; discard: string }) => false);
  const tabsOf = (app: App) => app.store.tabs.peek().map((t) => t.id);

  it("a tab whose shell runs a command asks, naming it; keeping it keeps the tab, agreeing closes it", async () => {
    const { app, native, first, second } = await twoShells({ value: true });
    const keep = asked();
    expect(await closeTabGuarded(app, first.id, keep)).toBe(false);
    expect(keep).toHaveBeenCalledTimes(1);
    expect(keep.mock.calls[0]).toEqual(["Um terminal ainda executa “sleep 100”. Fechar assim mesmo e encerrar o comando?", { keep: "Continuar executando", discard: "Encerrar e fechar" }]);
    expect(tabsOf(app)).toEqual([first.id, second.id]);
    expect(native.argsOf("pty_kill")).toEqual([]);
    expect(await closeTabGuarded(app, first.id, () => true)).toBe(true);
    expect(tabsOf(app)).toEqual([second.id]);
    app.dispose?.();
  });

  it("a tab whose shell waits at its prompt closes without a question", async () => {
    const { app, first, second } = await twoShells({ value: true });
    const ask = asked();
    expect(await closeTabGuarded(app, second.id, ask)).toBe(true);
    expect(ask).not.toHaveBeenCalled();
    expect(tabsOf(app)).toEqual([first.id]);
    app.dispose?.();
  });

  it.each([
    [true, 1, false],
    [false, 0, true],
  ])("the window's close with a command running %s asks %s time(s) and closes: %s", async (busy, questions, closes) => {
    const { app } = await twoShells({ value: busy });
    const ask = asked();
    expect(await confirmClose(ask)).toBe(closes);
    expect(ask).toHaveBeenCalledTimes(questions);
    app.dispose?.();
  });

  it("a close from outside the page is held by what the last look found, taken after the shell's output rests", async () => {
    const busy = { value: false };
    const { app, native, firstShell } = await twoShells(busy);
    const listeners: ((e: BeforeUnloadEvent) => void)[] = [];
    const release = holdUnloadWhileUnsaved({ addEventListener: (_t: string, l: never) => listeners.push(l), removeEventListener: () => {} } as never);
    const unload = () => {
      const e = { returnValue: "", preventDefault: vi.fn() } as unknown as BeforeUnloadEvent;
      listeners.forEach((l) => l(e));
      return e.returnValue;
    };
    // The user starts a command: the shell echoes, then rests.
    busy.value = true;
    native.channelOf("pty_spawn").onmessage?.({ type: "data", text: "sleep 100\r\n" });
    expect(unload()).toBe("");
    await settle(600);
    expect(unload()).toContain("“sleep 100”");
    // It ends: the prompt comes back.
    busy.value = false;
    native.channelOf("pty_spawn").onmessage?.({ type: "data", text: "$ " });
    await settle(600);
    expect(unload()).toBe("");
    expect(app.terminals.entry(firstShell.id)?.status).toBe("running");
    release();
    app.dispose?.();
  });
});
