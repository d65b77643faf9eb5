// The code blocks of a reply: each gets a copy button, and one that names its
// language is highlighted once the highlighter (a module of its own, loaded
// on first need) has that language's parser. Loaded itself with the first
// code block a reply shows, so the page's first load carries none of it.

import { escapeHtml } from "./markdown";
import { CONV_VIEW_TEXTS as C } from "./texts";
import "./code-blocks.css";

/** How long "Copiado" stays on the button. */
export const COPIED_MS = 1500;

const COPY_BUTTON = `<button type="button" class="btn btn-sm btn-ghost code-copy" data-action="copy-code" aria-label="${escapeHtml(C.copyCodeLabel)}">${escapeHtml(C.copyCode)}</button>`;

type Highlighter = { highlightCode: (code: HTMLElement, language: string) => Promise<boolean> };

let highlighter: Promise<Highlighter> | undefined;
const loadHighlighter = (): Promise<Highlighter> => (highlighter ??= import("./code-highlight"));

/** Gives the code blocks of `el` not yet seen their copy button and highlighting. */
export function decorateCodeBlocks(el: Element, load: () => Promise<Highlighter> = loadHighlighter): void {
  for (const pre of Array.from(el.querySelectorAll<HTMLElement>(":scope > pre:not([data-code])"))) {
    const code = pre.querySelector("code");
    if (!code) continue;
    pre.dataset.code = "";
    // Made by the HTML parser and answered by the reply's own click handler, like the rest of the reply.
    pre.insertAdjacentHTML("afterbegin", COPY_BUTTON);
    const language = pre.dataset.lang;
    if (language)
      load().then(
        (h) => h.highlightCode(code, language),
        () => false,
      );
  }
}

/** Copies the block of a copy button and says so on the button for a moment. */
export async function copyCodeBlock(button: HTMLElement, write: (text: string) => Promise<void> = (text) => navigator.clipboard.writeText(text)): Promise<void> {
  const code = button.closest("pre")?.querySelector("code");
  if (!code) return;
  let copied = true;
  try {
    await write(code.textContent ?? "");
  } catch {
    copied = false;
  }
  button.textContent = copied ? C.codeCopied : C.codeCopyFailed;
  button.dataset.copied = String(copied);
  setTimeout(() => {
    button.textContent = C.copyCode;
    delete button.dataset.copied;
  }, COPIED_MS);
}
