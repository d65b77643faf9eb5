// A small WebDriver client (plain HTTP) and the set-up shared by the
// end-to-end test and the views benchmark: WebKitWebDriver driving kestrun.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createServer } from "node:net";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const WAIT_MS = Number(process.env.KESTRUN_E2E_WAIT_MS) || 30_000;

export function freePort() {
  return new Promise((ok, fail) => {
    const srv = createServer();
    srv.on("error", fail);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const PAINT_NUDGE_START = `
  const nudge = document.createElement("div");
  nudge.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;outline:0 solid transparent";
  document.documentElement.append(nudge);
  let wide = false;
  const timer = setInterval(() => { wide = !wide; nudge.style.outlineWidth = wide ? "1px" : "0"; }, 40);
  window.__paintNudge = { nudge, timer };`;
const PAINT_NUDGE_STOP = `
  const n = window.__paintNudge;
  if (n) { clearInterval(n.timer); n.nudge.remove(); delete window.__paintNudge; }`;

export class Driver {
  constructor(base, binary) {
    this.base = base;
    this.binary = binary;
  }
  async req(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(json.value ?? json)}`);
    return json.value;
  }
  async start(args) {
    const v = await this.req("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: this.binary, args } } },
    });
    this.sid = v.sessionId;
  }
  s(path) {
    return `/session/${this.sid}${path}`;
  }
  exec(script, ...args) {
    return this.req("POST", this.s("/execute/sync"), { script, args });
  }
  /** Runs an async page script; it calls its last argument with the result. */
  execAsync(script, ...args) {
    return this.req("POST", this.s("/execute/async"), { script, args });
  }
  async find(css) {
    const v = await this.req("POST", this.s("/element"), { using: "css selector", value: css });
    return v[ELEMENT];
  }
  async click(css) {
    const id = await this.waitFor(css);
    await this.req("POST", this.s(`/element/${id}/click`), {});
  }
  async type(css, text) {
    const id = await this.waitFor(css);
    await this.req("POST", this.s(`/element/${id}/value`), { text });
  }
  /**
   * Presses each chord on whatever has the focus, as the keyboard would: the
   * chord's keys go down in order and come up in reverse ("\uE009w" is Ctrl+W).
   */
  async keys(...chords) {
    for (const chord of chords) {
      const keys = [...chord];
      const actions = [...keys.map((value) => ({ type: "keyDown", value })), ...keys.reverse().map((value) => ({ type: "keyUp", value }))];
      await this.req("POST", this.s("/actions"), { actions: [{ type: "key", id: "keyboard", actions }] });
    }
  }
  /** Waits for an element; its id. */
  async waitFor(css, what = css) {
    return this.until(async () => {
      try {
        return await this.find(css);
      } catch {
        return undefined;
      }
    }, what);
  }
  /** Polls a page script until it returns something truthy. */
  async waitScript(script, what, ...args) {
    return this.until(() => this.exec(script, ...args), what);
  }
  async until(fn, what) {
    const end = Date.now() + WAIT_MS;
    let last;
    while (Date.now() < end) {
      last = await fn();
      if (last) return last;
      await sleep(150);
    }
    throw new Error(`timed out waiting for ${what}`);
  }
  /** The handles of the windows the session drives. */
  handles() {
    return this.req("GET", this.s("/window/handles"));
  }
  /** Later commands go to the window with this handle. */
  switchTo(handle) {
    return this.req("POST", this.s("/window"), { handle });
  }
  /** The window's last painted frame, a base64 PNG. */
  async capture() {
    // Without a compositor WebKit answers a capture after its next paint, and
    // paints only what changed: an invisible outline changes until the
    // capture is back.
    await this.exec(PAINT_NUDGE_START);
    try {
      return await this.req("GET", this.s("/screenshot"));
    } finally {
      await this.exec(PAINT_NUDGE_STOP).catch(() => {});
    }
  }
  async screenshot(file) {
    // The capture is the last painted frame: let two frames paint the DOM as it is now.
    await this.exec("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));");
    writeFileSync(file, Buffer.from(await this.capture(), "base64"));
  }
  async quit() {
    if (this.sid) await this.req("DELETE", this.s("")).catch(() => {});
    this.sid = undefined;
  }
}

/** Starts WebKitWebDriver with the environment the program should get. */
export async function startDriver(binary, env) {
  const port = await freePort();
  const server = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "inherit", "inherit"] });
  const d = new Driver(`http://127.0.0.1:${port}`, binary);
  await d.until(
    () =>
      fetch(`http://127.0.0.1:${port}/status`).then(
        (r) => r.ok,
        () => false,
      ),
    "WebKitWebDriver",
  );
  return { d, server };
}
