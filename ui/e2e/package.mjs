// The program of a system package, as the package installs it: started from
// its unpacked folder with a throw-away home and no agent beside it, it paints
// its window, and the update page says that this copy updates through the
// system's packages.
//
//   node e2e/package.mjs UNPACKED_KESTRUN [ARTIFACT_DIR]
//
// Run it inside `xvfb-run -a dbus-run-session` (tests/package/deb-test runs it
// on a display of its own).
import { resolve } from "node:path";
import { makeTestRoot, runMain, withApp } from "./harness.mjs";

const SYSTEM_PACKAGE = "Esta instalação veio de um pacote do sistema: baixe o pacote novo no site.";

const [binary, artifactsArg] = process.argv.slice(2);
if (!binary) {
  console.error("usage: package.mjs UNPACKED_KESTRUN [ARTIFACT_DIR]");
  process.exit(2);
}
const artifacts = resolve(artifactsArg ?? "test-artifacts", "package");

async function main() {
  // No agent: a package does not bring one, and the update page needs none.
  const test = makeTestRoot("kestrun-package-e2e-", undefined, { KESTRUN_BREL_PATH: "" });
  await withApp(test, { binary, artifacts, failureShot: "package-failure" }, async ({ d, shot }) => {
    // The first paint: the interface is on the page, and the window hands
    // out a painted frame.
    await d.waitFor("[data-action=open-settings]", "the window's title bar");
    if (!(await d.capture())) throw new Error("the window gave no painted frame");
    process.stdout.write("ok: the window painted\n");

    await d.click("[data-action=open-settings]");
    await d.waitFor(".settings", "the settings window");
    await d.click(".settings-nav [data-section=updates]");
    await d.waitFor(".settings-page[data-section-page=updates]", "the updates section");
    const reason = await d.waitScript(`return document.querySelector(".update-reason")?.textContent ?? null;`, "the reason this copy does not update itself");
    await shot("package-updates");
    if (reason !== SYSTEM_PACKAGE) throw new Error(`the update page says "${reason}", not "${SYSTEM_PACKAGE}"`);
    process.stdout.write(`ok: the update page says "${reason}"\n`);
  });
}

runMain(async () => {
  await main();
  process.stdout.write("package e2e: ok\n");
});
