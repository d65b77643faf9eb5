// The workspace views: the file tree, the editor and the changes of a folder.
export { FilesSide, FilesToggle, filesPaneSide } from "./side-pane";
