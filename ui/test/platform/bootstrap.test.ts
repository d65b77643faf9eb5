// The page bootstrap as the shell injects it: the file's text with the
// window's label written in, run against a stand-in of WebKit's message port.
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import type { KestrunBootstrap } from "../../src/platform/bridge";

const file = resolve(dirname(fileURLToPath(import.meta.url)), "../../src/platform/bootstrap.js");

interface Posted {
  c: string;
  j?: string;
  b?: string;
}

function inject(label: string, reply: (msg: Posted) => string) {
  const posted: Posted[] = [];
  const page: { webkit: unknown; __KESTRUN__?: KestrunBootstrap } = {
    webkit: {
      messageHandlers: {
        kestrun: {
          postMessage: (msg: Posted) => {
            posted.push(msg);
            return Promise.resolve(reply(msg));
          },
        },
      },
    },
  };
  // What bootstrap_script() does: the label as a JSON string in place of the name.
  const text = readFileSync(file, "utf8").replace("__LABEL__", JSON.stringify(label));
  new Function("window", text)(page);
  return { api: page.__KESTRUN__!, posted };
}

describe("the page bootstrap", () => {
  it("posts commands with JSON bodies and settles with the native reply", async () => {
    const { api, posted } = inject('main "1"', (msg) => (msg.c === "fails" ? '0"no"' : '1{"ok":true}'));
    expect(api.windowLabel).toBe('main "1"');
    await expect(api.invoke("works", { a: 1 })).resolves.toEqual({ ok: true });
    await expect(api.invoke("fails")).rejects.toBe("no");
    await api.window.close!();
    await api.invokeRaw("raw", new Uint8Array([104, 105]));
    expect(posted).toEqual([
      { c: "works", j: '{"a":1}' },
      { c: "fails", j: "{}" },
      { c: "plugin:window|close", j: '{"label":"main \\"1\\""}' },
      { c: "raw", b: "aGk=" },
    ]);
  });

  it("delivers channel messages and events in order, once-listeners only once", async () => {
    const { api } = inject("main", () => "1");
    const got: unknown[] = [];
    const channel = new api.Channel() as unknown as { id: number; onmessage: (m: unknown) => void };
    channel.onmessage = (m) => got.push(["channel", m]);
    await api.listen("e", (ev) => got.push(["listen", ev.payload]));
    await api.once("e", (ev) => got.push(["once", ev.payload]));
    const deliver = api.__deliver as (items: unknown[]) => void;
    deliver([
      [0, channel.id, "m1"],
      [1, "e", 1],
      [0, channel.id, "m2"],
      [1, "e", 2],
    ]);
    expect(got).toEqual([
      ["channel", "m1"],
      ["listen", 1],
      ["once", 1],
      ["channel", "m2"],
      ["listen", 2],
    ]);
  });

  it("counts the channels and listeners it holds until they are let go", async () => {
    const { api } = inject("main", () => "1");
    const live = api.__live!;
    expect(live()).toEqual({ channels: 0, listeners: 0 });
    const a = new api.Channel() as unknown as { close(): void };
    new api.Channel();
    const off = await api.listen("e", () => {});
    await api.once("e", () => {});
    expect(live()).toEqual({ channels: 2, listeners: 2 });
    a.close();
    off();
    (api.__deliver as (items: unknown[]) => void)([[1, "e", 1]]);
    expect(live()).toEqual({ channels: 1, listeners: 0 });
  });

  it("stays out of a page without the message port, and freezes what it offers", () => {
    const bare: { __KESTRUN__?: unknown } = {};
    new Function("window", readFileSync(file, "utf8").replace("__LABEL__", '"x"'))(bare);
    expect(bare.__KESTRUN__).toBeUndefined();
    const { api } = inject("first", () => "1");
    expect(Object.isFrozen(api)).toBe(true);
  });
});
