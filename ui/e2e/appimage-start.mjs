// The unpacked AppImage's program started through its AppRun, as a user of
// another distribution starts it: its window paints the interface. The
// caller decides what the system lacks (tests/package/appimage-hidden-libraries
// hides libraries in a mount namespace of its own).
//
//   node e2e/appimage-start.mjs APPRUN [ARTIFACT_DIR]
//
// Run it on a display of its own (tests/gui/on-display).
import { resolve } from "node:path";
import { makeTestRoot, runMain, withApp } from "./harness.mjs";

const [binary, artifactsArg] = process.argv.slice(2);
if (!binary) {
  console.error("usage: appimage-start.mjs APPRUN [ARTIFACT_DIR]");
  process.exit(2);
}
const artifacts = resolve(artifactsArg ?? "test-artifacts", "appimage-start");

runMain(async () => {
  const test = makeTestRoot("kestrun-appimage-start-", undefined, { KESTRUN_BREL_PATH: "" });
  await withApp(test, { binary, artifacts, failureShot: "appimage-start-failure" }, async ({ d }) => {
    await d.waitFor("[data-action=open-settings]", "the window's title bar");
    if (!(await d.capture())) throw new Error("the window gave no painted frame");
  });
  process.stdout.write("ok: the window painted\n");
});
