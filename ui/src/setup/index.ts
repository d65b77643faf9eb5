// The first-run wizard: what the terminal copy holds, the import of the
// chosen entries and the end of setup.
import type { UiLogger } from "../log/logger";
import { nativeWizardDeps, SetupWizard } from "./wizard";

/** What the wizard needs of the application object: its log and setup's end. */
export interface SetupHost {
  readonly log: UiLogger;
  finishSetup(summary: string): Promise<void>;
}

/** The wizard of one application object (the application makes it on first use). */
export function makeWizard(app: SetupHost): SetupWizard {
  return new SetupWizard(nativeWizardDeps((summary) => app.finishSetup(summary), app.log));
}

export { composeSummary, mark, ROWS_MARK, SCAN_MARK, SetupWizard, type ImportFailure, type ImportOutcome, type WizardStep } from "./wizard";
export { formatSize, readScan, LIST_KINDS, type ImportScan, type ListKind, type ScanChat, type ScanItem, type ScanMcp } from "./records";
export { SETUP_TEXTS } from "./texts";
