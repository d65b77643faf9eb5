// The editor's common set-up: keys, search, highlighting in each scheme's own
// code colours, a theme drawn from the design tokens, and the language found
// by the file's name (loaded lazily).

import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { bracketMatching, LanguageDescription, syntaxHighlighting } from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { highlightSelectionMatches, search, searchKeymap } from "@codemirror/search";
import { Compartment, EditorState, type Extension } from "@codemirror/state";
import { drawSelection, EditorView, highlightActiveLine, highlightActiveLineGutter, keymap, lineNumbers } from "@codemirror/view";
import { syntaxHighlighter } from "../syntax";

export const editorTheme = EditorView.theme({
  "&": { height: "100%", fontSize: "var(--text-sm)", color: "var(--color-text)", backgroundColor: "var(--color-surface)" },
  ".cm-scroller": { fontFamily: "var(--font-mono)", lineHeight: "1.5" },
  ".cm-gutters": { backgroundColor: "var(--color-surface)", color: "var(--color-muted)", borderRight: "1px solid var(--color-border)" },
  ".cm-activeLine, .cm-activeLineGutter": { backgroundColor: "var(--color-hover)" },
  "&.cm-focused": { outline: "none" },
  ".cm-cursor": { borderLeftColor: "var(--color-text)" },
  "&.cm-focused .cm-selectionBackground, .cm-selectionBackground": { backgroundColor: "var(--color-accent-soft)" },
  ".cm-panels": { backgroundColor: "var(--color-surface-raised)", color: "var(--color-text)" },
});

/** What every editor of the pane has; `readOnly` for the diff views. */
export function baseExtensions(readOnly: boolean): Extension[] {
  return [
    lineNumbers(),
    highlightActiveLineGutter(),
    drawSelection(),
    highlightActiveLine(),
    bracketMatching(),
    syntaxHighlighting(syntaxHighlighter),
    search({ top: true }),
    highlightSelectionMatches(),
    readOnly ? [EditorState.readOnly.of(true), EditorView.editable.of(false)] : [history(), keymap.of([...historyKeymap, indentWithTab])],
    keymap.of([...defaultKeymap, ...searchKeymap]),
    editorTheme,
  ];
}

/** Loads the file's language into `slot` when one matches its name. */
export function loadLanguage(view: EditorView, slot: Compartment, path: string): void {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const found = LanguageDescription.matchFilename(languages, name);
  if (!found) return;
  found.load().then(
    (support) => view.dispatch({ effects: slot.reconfigure(support) }),
    () => {},
  );
}
