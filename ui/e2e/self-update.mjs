// The self-update end to end: an AppImage of version N, started as a user
// starts it, finds, downloads, verifies and puts in place version N+1 from a
// release server on loopback, then restarts as N+1.
//
//   node e2e/self-update.mjs [--read-only] BUILD_DIR BREL_STANDIN [ARTIFACT_DIR]
//
// With --read-only the AppImage N lies in a folder it cannot write (a
// read-only bind mount in a private mount namespace when run as root, whom
// permission bits do not stop; the folder's permission bits otherwise): the
// download is refused before any byte is fetched, with the advice in
// Portuguese on the page. Exit status 77 (skipped) when no such folder can be
// made here.
//
// Run it inside `xvfb-run -a dbus-run-session`. Both AppImages come from the
// one program in BUILD_DIR through scripts/appimage: N+1 is the same program
// stamped with another version (no second compile), and both carry the key
// pair this test makes, so no signing secret lives anywhere. The server has a
// throw-away certificate that the program trusts for loopback addresses only
// (KESTRUN_UPDATER_LOOPBACK_CA). Before the real update, three releases are
// refused and leave N's file untouched: an older version, a package signed
// with another key and a download cut short.
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, realpathSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { makeTestRoot, processGone, runMain, until, withApp } from "./harness.mjs";

const readOnly = process.argv.includes("--read-only");
const [buildArg, standinArg, artifactsArg] = process.argv.slice(2).filter((a) => a !== "--read-only");
if (!buildArg || !standinArg) {
  console.error("usage: self-update.mjs BUILD_DIR BREL_STANDIN [ARTIFACT_DIR]");
  process.exit(2);
}
const build = resolve(buildArg);
const artifacts = resolve(artifactsArg ?? "test-artifacts");
const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

const CURRENT = "1.4.0";
const NEXT = "1.4.1";
const OLDER = "1.3.9";
const SIGNATURE_REFUSED = "A assinatura do pacote baixado não confere. Nada foi instalado.";
const SERVER_REFUSED = "Não foi possível falar com o servidor de atualizações. Confira a internet e tente de novo.";
const READ_ONLY_REFUSED = "Esta cópia não tem como se atualizar sozinha: a pasta onde ela está é somente leitura. Mova o arquivo para uma pasta sua ou baixe a versão nova no site.";
const SKIPPED = 77;

function fail(message) {
  throw new Error(message);
}

const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

/** A minisign key pair in `dir`, made without a password. */
function makeKey(dir, name) {
  const pub = join(dir, `${name}.pub`);
  const sec = join(dir, `${name}.sec`);
  execFileSync("minisign", ["-G", "-W", "-p", pub, "-s", sec], { stdio: "ignore" });
  return {
    pubkey: Buffer.from(readFileSync(pub)).toString("base64"),
    /** Base64 of the signature file of `file`, naming `version` as the releases do. */
    sign(file, version) {
      const sig = `${file}.${name}.minisig`;
      execFileSync("minisign", ["-S", "-s", sec, "-m", file, "-x", sig, "-t", `version:${version}`], { stdio: "ignore" });
      return Buffer.from(readFileSync(sig)).toString("base64");
    },
  };
}

/** Runs scripts/appimage; resolves when the AppImage is written. */
function makeAppImage(output, version, pubkey) {
  return new Promise((ok, bad) => {
    const args = [join(repo, "scripts/appimage"), build, output, "--version", version, "--updater-pubkey", pubkey, "--fast"];
    const child = spawn("bash", args, { stdio: ["ignore", "inherit", "inherit"] });
    child.on("error", bad);
    child.on("exit", (code) => (code === 0 ? ok() : bad(new Error(`scripts/appimage ${version} exited with ${code}`))));
  });
}

/** A throw-away certificate for 127.0.0.1, which is also its own authority. */
function makeCertificate(dir) {
  const key = join(dir, "server.key");
  const cert = join(dir, "server.pem");
  execFileSync(
    "openssl",
    ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
    { stdio: "ignore" },
  );
  return { key: readFileSync(key), cert: readFileSync(cert), file: cert };
}

/**
 * The release server: "/latest.json" answers `release.manifest`; the package
 * paths answer N+1's bytes, whole or cut short after half of them (the
 * announced length stays the whole one).
 */
function startServer(tls, packageFile) {
  const bytes = readFileSync(packageFile);
  const release = { manifest: {} };
  const asked = [];
  const server = createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    asked.push(req.url);
    if (req.url === "/latest.json") {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(release.manifest));
    } else if (req.url === "/next.AppImage") {
      res.writeHead(200, { "content-length": bytes.length });
      res.end(bytes);
    } else if (req.url === "/cut.AppImage") {
      res.writeHead(200, { "content-length": bytes.length });
      res.write(bytes.subarray(0, bytes.length >> 1), () => res.socket.destroy());
    } else {
      res.writeHead(404).end();
    }
  });
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () => {
      const base = `https://127.0.0.1:${server.address().port}`;
      ok({ server, release, asked, base });
    }),
  );
}

/** The pids whose parent is `pid`. */
function childrenOf(pid) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      if (Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === pid) out.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

/**
 * The program of the newest run under the first launcher: the first run's
 * process became the second runtime by the restart, and runs the program as
 * its child.
 */
function programUnder(launcher) {
  for (const runtime of childrenOf(launcher)) {
    for (const program of childrenOf(runtime)) {
      try {
        if (readlinkSync(`/proc/${program}/exe`).endsWith("/usr/bin/kestrun")) return program;
      } catch {
        // ended meanwhile, or a helper that is not ours to read
      }
    }
  }
  return null;
}

function environmentOf(pid) {
  const pairs = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").filter(Boolean);
  return Object.fromEntries(pairs.map((p) => [p.slice(0, p.indexOf("=")), p.slice(p.indexOf("=") + 1)]));
}

function manifest(base, version, path, signature) {
  return { version, notes: `Versão ${version}`, pub_date: "2026-12-01T10:00:00Z", platforms: { "linux-x86_64-appimage": { url: `${base}${path}`, signature } } };
}

async function main() {
  const started = Date.now();
  const test = makeTestRoot("kestrun-self-update-e2e-", standinArg);
  const apps = join(test.root, "apps");
  const made = join(test.root, "made");
  mkdirSync(apps);
  mkdirSync(made);
  const good = makeKey(made, "good");
  const other = makeKey(made, "other");
  const installed = join(apps, "Kestrun.AppImage");
  const next = join(made, "Kestrun-next.AppImage");
  await Promise.all([makeAppImage(installed, CURRENT, good.pubkey), makeAppImage(next, NEXT, good.pubkey)]);
  const currentHash = sha256(installed);
  const nextHash = sha256(next);
  process.stdout.write(`ok: two AppImages in ${((Date.now() - started) / 1000).toFixed(1)} s (${statSync(installed).size} bytes)\n`);

  const tls = makeCertificate(made);
  const { server, release, asked, base } = await startServer(tls, next);
  test.env = {
    ...test.env,
    KESTRUN_UPDATER_ENDPOINT: `${base}/latest.json`,
    KESTRUN_UPDATER_LOOPBACK_CA: tls.file,
    // CI has no FUSE: the runtime unpacks instead of mounting.
    APPIMAGE_EXTRACT_AND_RUN: "1",
  };
  const log = join(test.root, "state/logs/app.log");
  const logText = () => (existsSync(log) ? readFileSync(log, "utf8") : "");
  const untouched = (what) => {
    if (sha256(installed) !== currentHash) fail(`${what}: the installed AppImage changed`);
  };

  try {
    await withApp(test, { binary: installed, artifacts, failureShot: "self-update-failure" }, async ({ d, app }) => {
      try {
        await updateAndRestart(d, app);
      } finally {
        // The driver cannot end a run it did not start: the restarted one ends
        // with the first launcher, through the runtimes in between.
        if (!processGone(app.lastPid())) process.kill(app.lastPid(), "SIGTERM");
      }
      await app.allEnded();
    });
  } finally {
    server.close();
  }
  process.stdout.write(`ok: self-update end to end in ${((Date.now() - started) / 1000).toFixed(1)} s\n`);

  async function updateAndRestart(d, app) {
    await until(() => logText().includes(`app.start version=${CURRENT}`), `version ${CURRENT} to start`);
    if (!logText().includes("update.mode Bundle")) fail(`the AppImage did not start in Bundle mode:\n${logText()}`);
    await d.click("[data-action=open-settings]");
    await d.click(".settings-nav [data-section=updates]");
    await d.waitFor(".settings-page[data-section-page=updates]", "the updates section");

    // A check's outcome: its log line counted before the click, then the page.
    const count = (line) => logText().split(line).length - 1;
    const check = async (want) => {
      const line = want === "idle" ? "update.none" : "update.available";
      const before = count(line);
      await d.waitFor("[data-action=update-check]:not([disabled])", "the check button");
      await d.click("[data-action=update-check]");
      await until(() => count(line) > before, `the check to log ${line}`);
      return d.waitFor(`[data-update-phase=${want}]`, `phase ${want} after the check`);
    };
    const download = async () => {
      await d.click("[data-action=update-download]");
      return d.waitScript(
        `const p = document.querySelector("[data-update-phase=error], [data-update-phase=ready]");
         return p ? { phase: p.dataset.updatePhase, error: p.querySelector(".settings-error")?.textContent ?? "" } : null;`,
        "the download to end",
      );
    };
    const refused = async (what, want) => {
      const outcome = await download();
      if (outcome.phase !== "error" || outcome.error !== want) fail(`${what}: ${JSON.stringify(outcome)}`);
      untouched(what);
      process.stdout.write(`ok: ${what} refused with "${outcome.error}"\n`);
    };

    // An older release is no update.
    release.manifest = manifest(base, OLDER, "/next.AppImage", good.sign(next, OLDER));
    await check("idle");
    untouched("an older release");
    process.stdout.write(`ok: ${OLDER} is no update for ${CURRENT}\n`);

    // Signed with a key that is not the program's.
    release.manifest = manifest(base, NEXT, "/next.AppImage", other.sign(next, NEXT));
    await check("available");
    await refused("a package signed with another key", SIGNATURE_REFUSED);

    // The connection ends after half of the announced bytes.
    release.manifest = manifest(base, NEXT, "/cut.AppImage", good.sign(next, NEXT));
    await check("available");
    await refused("a download cut short", SERVER_REFUSED);
    if (!asked.includes("/cut.AppImage")) fail("the cut download was never asked for");

    // The real one: put in place, then the restart starts it.
    release.manifest = manifest(base, NEXT, "/next.AppImage", good.sign(next, NEXT));
    await check("available");
    const outcome = await download();
    if (outcome.phase !== "ready") fail(`the update did not become ready: ${JSON.stringify(outcome)}`);
    if (sha256(installed) !== nextHash) fail("ready, but the installed AppImage is not N+1");
    if ((statSync(installed).mode & 0o777) !== 0o755) fail("the new AppImage is not executable");
    process.stdout.write(`ok: ${NEXT} verified and put in place\n`);
    // The program ends under the driver's click, which may then fail.
    await d.click("[data-action=update-restart]").catch(() => {});
    await until(() => logText().includes(`app.start version=${NEXT}`), `the restart as ${NEXT}`, 60_000);
    const starts = logText().match(/update\.mode Bundle/g) ?? [];
    if (starts.length !== 2) fail(`expected two starts in Bundle mode:\n${logText()}`);
    // The new run's launcher set its own variables; none of the first run's
    // came along: APPDIR is the folder of the new run's program, and no
    // library path names an image (the launcher sets none: the program finds
    // its libraries through its run path).
    const program = await until(() => programUnder(app.lastPid()), "the new run's program");
    const env = environmentOf(program);
    const imagePaths = (env.LD_LIBRARY_PATH ?? "").split(":").filter((p) => /appimage_extracted_|\.mount_/.test(p));
    const ownFolder = env.APPDIR && readlinkSync(`/proc/${program}/exe`) === `${realpathSync(env.APPDIR)}/usr/bin/kestrun`;
    if (imagePaths.length || !ownFolder) fail(`the new run inherited the old run's variables: LD_LIBRARY_PATH=${env.LD_LIBRARY_PATH} APPDIR=${env.APPDIR}`);
    process.stdout.write(`ok: restarted as ${NEXT}\n`);
  }
}

/**
 * How to start the AppImage in `dir` so that the folder cannot be written:
 * the program itself, or a wrapper that binds the folder read-only over
 * itself in a mount namespace of its own. Null (with the reason printed)
 * when neither can be had here.
 */
function readOnlyStart(dir, root) {
  const appimage = join(dir, "Kestrun.AppImage");
  if (process.getuid() !== 0) {
    chmodSync(dir, 0o555);
    return { binary: appimage, undo: () => chmodSync(dir, 0o755) };
  }
  const bind = `mount --bind -o ro '${dir}' '${dir}'`;
  try {
    execFileSync("unshare", ["--mount", "--propagation", "private", "sh", "-c", `${bind} && ! touch '${dir}/.probe' 2>/dev/null`], { stdio: "ignore" });
  } catch {
    process.stdout.write("skip: as root only a read-only mount keeps the folder unwritable, and no private mount namespace can be made here\n");
    return null;
  }
  const wrapper = join(root, "read-only-start");
  writeFileSync(wrapper, `#!/bin/sh\nexec unshare --mount --propagation private sh -c '${bind.replaceAll("'", "'\\''")} && exec "$0" "$@"' '${appimage}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  return { binary: wrapper, undo: () => {} };
}

async function mainReadOnly() {
  const test = makeTestRoot("kestrun-self-update-ro-e2e-", standinArg);
  const folder = join(test.root, "read-only");
  const made = join(test.root, "made");
  mkdirSync(folder);
  mkdirSync(made);
  const good = makeKey(made, "good");
  const installed = join(folder, "Kestrun.AppImage");
  await makeAppImage(installed, CURRENT, good.pubkey);
  const currentHash = sha256(installed);
  // Any signed package serves: it must never be fetched.
  const signature = good.sign(installed, NEXT);
  const before = readdirSync(folder).sort().join(", ");
  const start = readOnlyStart(folder, test.root);
  if (!start) {
    test.cleanup();
    process.exit(SKIPPED);
  }
  // The folder is writable again before the test's root is removed.
  const cleanup = test.cleanup;
  test.cleanup = () => {
    start.undo();
    cleanup();
  };
  const tls = makeCertificate(made);
  const { server, release, asked, base } = await startServer(tls, installed);
  release.manifest = manifest(base, NEXT, "/next.AppImage", signature);
  test.env = { ...test.env, KESTRUN_UPDATER_ENDPOINT: `${base}/latest.json`, KESTRUN_UPDATER_LOOPBACK_CA: tls.file, APPIMAGE_EXTRACT_AND_RUN: "1" };
  const log = join(test.root, "state/logs/app.log");
  const logText = () => (existsSync(log) ? readFileSync(log, "utf8") : "");
  try {
    await withApp(test, { binary: start.binary, artifacts, failureShot: "self-update-read-only-failure" }, async ({ d }) => {
      await until(() => logText().includes(`app.start version=${CURRENT}`), `version ${CURRENT} to start`);
      if (!logText().includes("update.mode Bundle")) fail(`the AppImage did not start in Bundle mode:\n${logText()}`);
      await d.click("[data-action=open-settings]");
      await d.click(".settings-nav [data-section=updates]");
      await d.waitFor("[data-action=update-check]:not([disabled])", "the check button");
      await d.click("[data-action=update-check]");
      await d.waitFor("[data-update-phase=available]", "phase available after the check");
      await d.click("[data-action=update-download]");
      const page = await d.waitScript(
        `const p = document.querySelector("[data-update-phase=error], [data-update-phase=ready]");
         return p ? { phase: p.dataset.updatePhase, error: p.querySelector(".settings-error")?.textContent ?? "", text: p.textContent } : null;`,
        "the download to end",
      );
      if (page.phase !== "error" || page.error !== READ_ONLY_REFUSED) fail(`a read-only folder: ${JSON.stringify(page)}`);
      for (const leak of [".novo", ".kestrun-teste", "os error", "Read-only", "Permission"]) {
        if (page.text.includes(leak)) fail(`the page shows "${leak}": ${page.text}`);
      }
      if (asked.includes("/next.AppImage")) fail("the package was fetched although it could not be put in place");
      await until(() => logText().includes("update.unwritable "), "the log to keep the refusal's detail");
      if (sha256(installed) !== currentHash) fail("the AppImage in the read-only folder changed");
      const after = readdirSync(folder).sort().join(", ");
      if (after !== before) fail(`the read-only folder held ${before}, now ${after}`);
      process.stdout.write(`ok: a copy in a read-only folder fetched nothing and said "${page.error}"\n`);
    });
  } finally {
    server.close();
  }
}

runMain(readOnly ? mainReadOnly : main);
