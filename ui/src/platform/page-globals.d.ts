// What the page bootstrap (bootstrap.js) finds in the webview: WebKit's
// message port, and the window's label that the shell writes in before
// injecting it.
export {};

declare global {
  // Replaced by the shell with this window's label as a JSON string.
  const __LABEL__: string;

  interface Window {
    webkit?: {
      messageHandlers?: {
        kestrun?: { postMessage(message: unknown): Promise<string> };
      };
    };
  }
}
