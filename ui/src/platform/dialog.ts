// The shell's file dialogs.

import { invoke } from "./bridge";

declare global {
  interface Window {
    /** Set by end-to-end tests: the folder the picker returns instead of asking. */
    __kestrunTestFolder?: string;
  }
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

/** The chosen path, the chosen paths when `multiple`, or null when cancelled. */
export type OpenDialogResult = string | string[] | null;

export async function openDialog(options: OpenDialogOptions): Promise<OpenDialogResult> {
  return (await invoke("plugin:dialog|open", { ...options })) as OpenDialogResult;
}

/** Asks for one folder; undefined when the user cancels. */
export async function pickFolder(title: string): Promise<string | undefined> {
  if (window.__kestrunTestFolder) return window.__kestrunTestFolder;
  const picked = await openDialog({ directory: true, title });
  if (typeof picked === "string") return picked;
  if (Array.isArray(picked) && typeof picked[0] === "string") return picked[0];
  return undefined;
}
