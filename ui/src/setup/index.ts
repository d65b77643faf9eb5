// The first-run wizard: what the terminal copy holds, the import of the
// chosen entries and the end of setup.
import type { App } from "../state/boot";
import { nativeWizardDeps, SetupWizard } from "./wizard";

const made = new WeakMap<App, SetupWizard>();

/** The wizard of one application object, made on first use. */
export function wizardOf(app: App): SetupWizard {
  let w = made.get(app);
  if (!w) {
    w = new SetupWizard(nativeWizardDeps((summary) => app.finishSetup(summary), app.log));
    made.set(app, w);
  }
  return w;
}

export { composeSummary, mark, ROWS_MARK, SCAN_MARK, SetupWizard, type ImportFailure, type ImportOutcome, type WizardStep } from "./wizard";
export { formatSize, readScan, LIST_KINDS, type ImportScan, type ListKind, type ScanChat, type ScanItem, type ScanMcp } from "./records";
export { SETUP_TEXTS } from "./texts";
