// Highlighting of a reply's code block with the parsers the editor bundles.
// This module is loaded only once a reply shows a code block with a language,
// and each language's parser only when a block of that language appears.

import { LanguageDescription } from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { highlightTree } from "@lezer/highlight";
import type { Parser } from "@lezer/common";
import { syntaxHighlighter } from "../syntax";
import { escapeHtml } from "./markdown";

const parsers = new Map<string, Promise<Parser | undefined>>();

/** The language a fence names ("ts", "python", "c++"), by name or alias, else as a file extension. */
function describe(name: string): LanguageDescription | null {
  return LanguageDescription.matchLanguageName(languages, name, false) ?? LanguageDescription.matchFilename(languages, `code.${name}`);
}

/** The parser of a fence's language, loaded once; undefined when none is known or it fails to load. */
export function parserFor(name: string): Promise<Parser | undefined> {
  const key = name.toLowerCase();
  let parser = parsers.get(key);
  if (!parser) {
    const found = describe(key);
    parser = found
      ? found.load().then(
          (support) => support.language.parser,
          () => undefined,
        )
      : Promise.resolve(undefined);
    parsers.set(key, parser);
  }
  return parser;
}

/**
 * Replaces the text of `code` with highlighted spans; false when the language
 * is unknown or the block left the page meanwhile. The spans are made by the
 * HTML parser from escaped text, as the rest of a reply is, so no script
 * object holds them.
 */
export async function highlightCode(code: HTMLElement, language: string): Promise<boolean> {
  const parser = await parserFor(language);
  const text = code.textContent ?? "";
  if (!parser || !code.isConnected) return false;
  let html = "";
  let at = 0;
  highlightTree(parser.parse(text), syntaxHighlighter, (from, to, classes) => {
    if (from > at) html += escapeHtml(text.slice(at, from));
    html += `<span class="${classes}">${escapeHtml(text.slice(from, to))}</span>`;
    at = to;
  });
  if (at < text.length) html += escapeHtml(text.slice(at));
  code.innerHTML = html;
  return true;
}
