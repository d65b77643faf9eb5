// The first-run wizard's view.
export { SetupWizardView } from "./wizard-view";
export { WindowedList, ROW_PX } from "./windowed-list";
