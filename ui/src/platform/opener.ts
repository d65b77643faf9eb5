// Hands addresses to the system: links open in the user's browser, never
// inside the window.

import { invoke } from "./bridge";

export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}
