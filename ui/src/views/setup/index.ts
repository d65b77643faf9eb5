// The first-run wizard's view.
export { SetupWizardView } from "./wizard-view";
export { WindowedList, visibleRows, ROW_PX } from "./windowed-list";
