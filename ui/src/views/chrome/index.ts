// The window chrome: the frame of the main window (title bar, sidebar, tabs)
// and the start-up failure screen.
export { BootFailure, MainView } from "./window";
export { Sidebar } from "./sidebar";
export { Tabs } from "./tabs";
export { TitleBar } from "./title-bar";
