// The unpacked AppImage's program started through its AppRun, as a user of
// another distribution starts it: its window paints the interface, and the
// processes the system's libraries start (WebKit's web and network
// processes) map no file from the image: the bundled libraries are the
// program's own, found through its run path, and reach no other process.
// The caller decides what the system lacks (tests/package/appimage-hidden-libraries
// hides libraries in a mount namespace of its own).
//
//   node e2e/appimage-start.mjs APPRUN [ARTIFACT_DIR]
//
// Run it on a display of its own (tests/gui/on-display).
import { readFileSync, realpathSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { makeTestRoot, runMain, until, withApp } from "./harness.mjs";
import { processTree, roleOf } from "./proctree.mjs";

const [binary, artifactsArg] = process.argv.slice(2);
if (!binary) {
  console.error("usage: appimage-start.mjs APPRUN [ARTIFACT_DIR]");
  process.exit(2);
}
const artifacts = resolve(artifactsArg ?? "test-artifacts", "appimage-start");
const image = realpathSync(dirname(binary));

/** The files under the image that process `pid` maps. */
function imageFilesMappedBy(pid) {
  const files = new Set();
  for (const line of readFileSync(`/proc/${pid}/maps`, "utf8").split("\n")) {
    const path = line.split(/\s+/).slice(5).join(" ");
    if (path.startsWith(`${image}/`)) files.add(path);
  }
  return [...files];
}

runMain(async () => {
  const test = makeTestRoot("kestrun-appimage-start-", undefined, { KESTRUN_BREL_PATH: "" });
  await withApp(test, { binary, artifacts, failureShot: "appimage-start-failure" }, async ({ d, app }) => {
    await d.waitFor("[data-action=open-settings]", "the window's title bar");
    if (!(await d.capture())) throw new Error("the window gave no painted frame");
    process.stdout.write("ok: the window painted\n");

    // The launcher execs AppRun, which execs the program: one pid.
    const program = app.lastPid();
    const own = imageFilesMappedBy(program);
    if (own.length === 0) throw new Error(`the program maps nothing from ${image}: is this the image's program?`);
    const roles = ["web", "network"];
    const helpers = await until(() => {
      const tree = processTree(program).filter((p) => roles.includes(roleOf(p, program)));
      return roles.every((role) => tree.some((p) => roleOf(p, program) === role)) ? tree : null;
    }, "the web and network processes");
    for (const { pid, comm } of helpers) {
      const mapped = imageFilesMappedBy(pid);
      if (mapped.length) throw new Error(`${comm} (${pid}) maps files of the image:\n  ${mapped.join("\n  ")}`);
    }
    process.stdout.write(`ok: ${helpers.map((p) => p.comm).join(", ")} map nothing from the image; the program maps ${own.length} of its files\n`);
  });
});
