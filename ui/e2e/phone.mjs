// End-to-end test of remote control with the command-line phone: the real
// kestrun window driven by WebKitWebDriver, the agent stand-in, and
// kestrun-phone reaching the computer through the local-network listener.
//
//   node e2e/phone.mjs KESTRUN_BINARY BREL_STANDIN KESTRUN_PHONE [ARTIFACT_DIR]
//
// Run it inside `xvfb-run -a dbus-run-session`. The program gets a loopback
// address as its local-network address (KESTRUN_E2E_LAN_ADDRESS, read only
// under --automation), so nothing listens on the machine's real interface.
// Remote control is switched on in mode "lan"; the pairing dialog's QR is read
// from a screenshot and the phone pairs with its URI; the check code is
// allowed in the window. Then, on one connection: hello, tabs.list, tab.new,
// conversation.get, prompt.send, the stand-in's approval answered with
// pending.answer, "conversation.items" pushed, files.list, terminal.output;
// the phone is revoked in the window and its connection closes with 410.
// Last, a second phone (paired beforehand in devices.json) stays connected
// while the program ends normally: it is told "shutdown".
// Screenshots of the pairing dialog and the devices list land in ARTIFACT_DIR.
import { spawn, spawnSync } from "node:child_process";
import { randomInt } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import jsQR from "jsqr";
import { PNG } from "pngjs";
import { makeTestRoot, openProject, parseArgs, runMain, until, withApp } from "./harness.mjs";

const { binary, standin, phone, artifacts } = parseArgs("phone.mjs", { extra: { phone: "KESTRUN_PHONE" } });

const PHONE_NAME = "Telefone de teste";

function fail(message) {
  throw new Error(message);
}

function say(line) {
  process.stdout.write(`${line}\n`);
}

/** Runs kestrun-phone to its end; its status and output. */
function runPhone(args) {
  const r = spawnSync(resolve(phone), args, { encoding: "utf8", timeout: 60_000 });
  return { status: r.status, stdout: r.stdout ?? "", stderr: r.stderr ?? r.error?.message ?? "" };
}

/** The text of the QR code in a PNG file, or null when none is found. */
function readQr(file) {
  const png = PNG.sync.read(readFileSync(file));
  const code = jsQR(new Uint8ClampedArray(png.data.buffer, png.data.byteOffset, png.data.length), png.width, png.height);
  return code ? code.data : null;
}

/**
 * One long phone connection (kestrun-phone `session`): requests written as
 * lines, every frame read back as a line. Only this process is ever ended,
 * by its own handle.
 */
class PhoneSession {
  constructor(args) {
    this.frames = [];
    this.stderr = "";
    this.exit = null;
    this.nextId = 1;
    this.child = spawn(resolve(phone), [...args, "session"], { stdio: ["pipe", "pipe", "pipe"] });
    let pending = "";
    this.child.stdout.setEncoding("utf8");
    this.child.stdout.on("data", (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        if (line.trim()) this.frames.push(JSON.parse(line));
      }
    });
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (chunk) => (this.stderr += chunk));
    this.child.on("exit", (code) => (this.exit = code ?? -1));
  }

  /** Sends a request and waits for its answer; a failed answer fails with its text. */
  async request(method, params = {}, { allowError = false } = {}) {
    const id = this.nextId++;
    this.child.stdin.write(`${JSON.stringify({ id, method, params })}\n`);
    const res = await until(() => this.frames.find((f) => f.t === "res" && f.id === id) ?? this.gone(), `the answer to ${method}`);
    if (!res.ok && !allowError) fail(`${method} failed: ${res.error}`);
    return res;
  }

  /** Fails once the phone program has ended (so waits end with its reason). */
  gone() {
    if (this.exit !== null) fail(`the phone ended (${this.exit}): ${this.stderr.trim()}`);
    return null;
  }

  /** The first event `name` from frame `from` on that `match` accepts. */
  event(name, from = 0, match = () => true) {
    return until(() => this.frames.slice(from).find((f) => f.t === "evt" && f.event === name && match(f.data)) ?? this.gone(), `the event ${name}`);
  }

  /** Waits for the program to end by itself; its "closed" line. */
  async closed() {
    await until(() => this.exit !== null, "the phone's connection to end");
    return this.frames.find((f) => typeof f.closed === "string")?.closed ?? "";
  }

  stop() {
    if (this.exit === null) this.child.kill("SIGTERM");
  }
}

/** A random loopback address for the local-network listener, so parallel runs do not meet. */
function loopbackAddress() {
  return `127.${randomInt(1, 255)}.${randomInt(0, 256)}.${randomInt(1, 255)}`;
}

async function main() {
  const lanAddress = loopbackAddress();
  const test = makeTestRoot("kestrun-phone-e2e-", standin, { KESTRUN_E2E_LAN_ADDRESS: lanAddress });
  const project = join(test.root, "projeto");
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, "leia-me.txt"), "projeto de teste\n");

  const phoneKey = join(test.root, "phone.key");
  const made = runPhone(["keygen", phoneKey]);
  if (made.status !== 0) fail(`keygen failed: ${made.stderr}`);
  const phoneId = JSON.parse(made.stdout).key;
  // The phone that sees the program end, already paired when remote control starts.
  const exitKey = join(test.root, "exit-phone.key");
  const madeExit = runPhone(["keygen", exitKey]);
  if (madeExit.status !== 0) fail(`keygen failed: ${madeExit.stderr}`);
  const remoteDir = join(test.home, ".kestrun", "remote");
  mkdirSync(remoteDir, { recursive: true });
  const exitDevice = { id: JSON.parse(madeExit.stdout).key, name: "Telefone da saída", pairedAt: 1_700_000_000, lastSeen: null };
  writeFileSync(join(remoteDir, "devices.json"), JSON.stringify([exitDevice], null, 2), { mode: 0o600 });

  let session;
  let exitSession;
  await withApp(test, { binary, artifacts, failureShot: "phone-failure" }, async ({ d, shot, app }) => {
    await openProject(d, project);

    // Remote control on, in mode "lan".
    await d.click("[data-action=open-settings]");
    await d.click(".settings-nav [data-section=remote]");
    await d.waitFor("[data-remote=section] [data-remote=enabled]:not([disabled])", "the remote section");
    await d.click("[data-remote=mode] [data-value=lan]");
    const chosen = await d.waitScript(
      `if (document.querySelector("[data-remote=mode] button[disabled]")) return null;
       if (document.querySelector("[data-remote=mode] [data-value=lan]")?.getAttribute("aria-pressed") === "true") return "lan";
       return document.querySelector("[data-remote=error]")?.textContent || null;`,
      "mode lan",
    );
    if (chosen !== "lan") fail(`choosing mode lan failed: ${chosen}`);
    await d.click("[data-remote=enabled]");
    const running = await d.waitScript(
      `const s = document.querySelector("[data-remote=status]"); return s && document.querySelector("[data-remote=enabled]")?.checked && !document.querySelector("[data-remote=enabled]").disabled && !/não/i.test(s.textContent) ? s.textContent : null;`,
      "remote control to run",
    );
    const error = await d.exec(`return document.querySelector("[data-remote=error]")?.textContent ?? "";`);
    if (error) fail(`remote control did not start: ${error}`);
    say(`ok: remote control on in mode lan (${running.trim()})`);

    // The pairing dialog: its QR read from a screenshot of the window.
    await d.click("[data-remote=pair]");
    await d.waitFor("[data-remote=pairing] [data-remote=qr]", "the pairing QR");
    await d.exec(`document.querySelector("[data-remote=pairing]").scrollIntoView({ block: "center" });`);
    const pairingShot = join(artifacts, "phone-pairing.png");
    await shot("phone-pairing");
    const uri = readQr(pairingShot) ?? fail("no QR code found in the pairing screenshot");
    if (!uri.startsWith("kestrun://pair/")) fail(`the QR holds ${uri}`);
    const query = new URL(uri.replace(/^kestrun:\/\/pair\//, "http://pair/")).searchParams;
    if (query.get("mode") !== "lan") fail(`the pairing URI is not for mode lan: ${uri}`);
    const hostKey = query.get("host") ?? fail(`no host key in ${uri}`);
    const relay = query.getAll("r").find((r) => r.includes(`//${lanAddress}:`)) ?? fail(`the local-network address is not in ${uri}`);
    say(`ok: the QR read from the window holds a pairing URI for ${relay}`);

    // The phone pairs; the window asks, showing the check code; "Permitir".
    const pairing = spawn(resolve(phone), ["--key", phoneKey, "pair", uri, "--name", PHONE_NAME], { stdio: ["ignore", "pipe", "pipe"] });
    let pairOut = "";
    let pairErr = "";
    let pairExit = null;
    pairing.stdout.on("data", (c) => (pairOut += c));
    pairing.stderr.on("data", (c) => (pairErr += c));
    pairing.on("exit", (code) => (pairExit = code ?? -1));
    try {
      const asked = await d.waitScript(
        `const c = document.querySelector("[data-remote=check]"); return c ? { check: c.textContent, name: document.querySelector("[data-remote=pairing]").textContent } : null;`,
        "the check code in the window",
      );
      if (!/^\d{4}$/.test(asked.check.trim())) fail(`the check code reads ${asked.check}`);
      if (!asked.name.includes(PHONE_NAME)) fail(`the phone's name is not shown: ${asked.name}`);
      await d.waitScript(`return document.activeElement?.dataset.remote === "refuse" ? true : null;`, `"Recusar" to take the focus`);
      await d.exec(`document.querySelector("[data-remote=pairing]").scrollIntoView({ block: "center" });`);
      await shot("phone-pairing-confirm");
      await d.click("[data-remote=allow]");
      await until(() => pairExit !== null, "the phone to finish pairing", 60_000);
      if (pairExit !== 0) fail(`pairing failed (${pairExit}): ${pairErr.trim()}`);
      const printed = pairOut
        .split("\n")
        .filter((l) => l.trim())
        .map((l) => JSON.parse(l));
      const phoneCheck = printed.find((l) => typeof l.check === "string")?.check;
      if (phoneCheck !== asked.check.trim()) fail(`the phone shows check code ${phoneCheck}, the window ${asked.check}`);
      say(`ok: paired after check code ${asked.check.trim()} was allowed in the window`);
    } finally {
      if (pairExit === null) pairing.kill("SIGTERM");
    }
    await d.waitFor(`[data-remote=devices] [data-device="${phoneId}"]`, "the new device in the list");
    const closeButton = await d.exec(`return !!document.querySelector("[data-remote=pairing] [data-remote=close]");`);
    if (closeButton) await d.click("[data-remote=pairing] [data-remote=close]");

    // Everything after pairing runs on one connection through the local-network listener.
    session = new PhoneSession(["--key", phoneKey, "--host", hostKey, "--relay", relay]);
    const hello = await session.request("hello", { protocol: 1, device: PHONE_NAME });
    if (hello.result.protocol !== 1 || !hello.result.net) fail(`unexpected hello: ${JSON.stringify(hello.result)}`);
    say(`ok: hello from ${hello.result.host} (net mode ${hello.result.net.mode})`);

    const listed = await session.request("tabs.list");
    const before = listed.result.tabs ?? [];
    if (before.length !== 1 || before[0].folder !== "projeto") fail(`unexpected tabs: ${JSON.stringify(before)}`);
    say(`ok: tabs.list gives the window's tab (${before[0].folder})`);

    const created = await session.request("tab.new");
    const tabId = created.result.tab.id;
    if (!tabId || before.some((t) => t.id === tabId)) fail(`tab.new gave ${JSON.stringify(created.result)}`);
    await d.waitScript(`return document.querySelectorAll(".tab").length === 2 ? true : null;`, "the second tab in the window");
    await d.waitScript(`const s = document.querySelector(".tab.active")?.dataset.status; return s === "idle" ? s : null;`, "the new tab's engine");
    say("ok: tab.new opened a second tab in the window");

    // Watching the new tab, the phone asks for a bash call; the approval is answered from the phone.
    await session.request("conversation.get", { tab: tabId });
    const watchFrom = session.frames.length;
    await session.request("prompt.send", { tab: tabId, text: "Por favor rode `echo pelo telefone` no terminal" });
    const question = await until(async () => {
      const got = await session.request("conversation.get", { tab: tabId });
      return got.result.pending?.[0];
    }, "the stand-in's approval on the phone");
    await d.waitFor(".question[data-question=confirm]", "the approval in the window");
    await session.request("pending.answer", { tab: tabId, id: question.id, value: true });
    await d.waitFor(".rows [data-row-kind=tool][data-status=done]", "the approved call to finish");
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle" && !document.querySelector(".streaming") ? true : null;`, "the turn to end");
    say(`ok: the approval (${question.method ?? "?"}) was answered from the phone`);
    const items = await session.event("conversation.items", watchFrom);
    say(`ok: "conversation.items" pushed to the phone (${JSON.stringify(items.data).length} bytes)`);

    const files = await session.request("files.list");
    if (!Array.isArray(files.result.files)) fail(`files.list gave ${JSON.stringify(files.result)}`);
    say(`ok: files.list (${files.result.files.length} files)`);

    const tabs = await session.request("tabs.list");
    const ours = tabs.result.tabs.find((t) => t.id === tabId) ?? fail("the new tab is not listed");
    const terminal = (ours.terminals ?? [])[0] ?? fail(`the tab lists no terminal: ${JSON.stringify(ours)}`);
    const output = await session.request("terminal.output", { tab: tabId, id: terminal.id });
    if (!output.result.text.includes("echo pelo telefone")) fail(`terminal.output gave ${JSON.stringify(output.result)}`);
    say(`ok: terminal.output of ${terminal.id} (${output.result.text.length} characters)`);

    // The devices list shows the phone connected and seen just now; then the
    // revocation: the connection closes with 410.
    const seen = await d.waitScript(
      `const row = document.querySelector('[data-remote=devices] [data-device="${phoneId}"]');
       const status = document.querySelector("[data-remote=status]")?.textContent ?? "";
       return row && row.textContent.includes("Visto por último agora") && status.includes("1 celular conectado") ? row.textContent : null;`,
      "the phone listed as connected and seen now",
    );
    await d.exec(`document.querySelector('[data-device="${phoneId}"]').scrollIntoView({ block: "center" });`);
    await shot("phone-devices");
    say(`ok: the devices list shows ${seen.trim()}`);
    await d.click(`[data-device="${phoneId}"] [data-remote=revoke]`);
    await d.waitFor("[data-remote=revoke-confirm]", "the revoke confirmation");
    await d.exec(`document.querySelector("[data-remote=revoke-confirm]").scrollIntoView({ block: "center" });`);
    await d.click("[data-remote=revoke-yes]");
    const closed = await session.closed();
    if (!/\b410\b/.test(closed)) fail(`the phone's connection ended otherwise: ${closed || session.stderr}`);
    await d.waitScript(`return document.querySelector('[data-device="${phoneId}"]') ? null : true;`, "the device to leave the list");
    say(`ok: revoked in the window; the phone was told "${closed}"`);

    // The program ends normally (as when the session ends) with a phone connected.
    exitSession = new PhoneSession(["--key", exitKey, "--host", hostKey, "--relay", relay]);
    await exitSession.request("hello", { protocol: 1, device: exitDevice.name });
    process.kill(app.lastPid(), "SIGTERM");
    const told = await exitSession.closed();
    if (told !== "closed by the peer: 0 shutdown") fail(`at exit the phone's connection ended otherwise: ${told || exitSession.stderr}`);
    await app.allEnded();
    say(`ok: at exit the connected phone was told "${told}"`);
  }).finally(() => {
    session?.stop();
    exitSession?.stop();
  });
}

runMain(async () => {
  await main();
  say("phone e2e: ok");
});
