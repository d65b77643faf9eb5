// The editor's common set-up: keys, search, highlighting in each scheme's own
// code colours, a theme drawn from the design tokens, the editor's own words
// in Portuguese, the file's indentation, and the language found by the
// file's name (loaded lazily).

import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { bracketMatching, indentUnit, LanguageDescription, syntaxHighlighting } from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { highlightSelectionMatches, search, searchKeymap } from "@codemirror/search";
import { Compartment, EditorState, type Extension } from "@codemirror/state";
import { drawSelection, EditorView, highlightActiveLine, highlightActiveLineGutter, keymap, lineNumbers } from "@codemirror/view";
import { fileIndent } from "../../files/indent";
import { EDITOR_PHRASES } from "../../files/texts";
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
  ".cm-panels-top": { borderBottom: "1px solid var(--color-border)" },
  ".cm-panels-bottom": { borderTop: "1px solid var(--color-border)" },
  // The search panel (Ctrl+F) and the go-to-line dialog, drawn as the window's own fields and buttons.
  ".cm-panel.cm-search, .cm-dialog": { padding: "var(--space-3) var(--space-7) var(--space-3) var(--space-4)", fontFamily: "var(--font-sans)", fontSize: "var(--text-sm)" },
  ".cm-panel.cm-search label, .cm-dialog label": { fontSize: "var(--text-sm)", color: "var(--color-text)", display: "inline-flex", alignItems: "center", gap: "var(--space-2)" },
  ".cm-panel.cm-search input[type=checkbox]": { accentColor: "var(--color-accent)", margin: "0" },
  ".cm-textfield": {
    height: "var(--control-height-sm)",
    padding: "0 var(--space-4)",
    font: "inherit",
    color: "var(--color-text)",
    backgroundColor: "var(--color-surface)",
    border: "1px solid var(--color-border)",
    borderRadius: "var(--radius-md)",
  },
  ".cm-textfield::placeholder": { color: "var(--color-muted)", opacity: "1" },
  ".cm-textfield:focus-visible": { outline: "2px solid var(--color-focus)", outlineOffset: "-1px", borderColor: "transparent" },
  ".cm-button": {
    height: "var(--control-height-sm)",
    padding: "0 var(--space-4)",
    font: "inherit",
    fontWeight: "var(--weight-medium)",
    color: "var(--color-text)",
    backgroundColor: "var(--color-surface-raised)",
    backgroundImage: "none",
    border: "1px solid var(--color-border)",
    borderRadius: "var(--radius-md)",
    cursor: "pointer",
  },
  ".cm-button:hover": { backgroundColor: "var(--color-hover)", borderColor: "var(--color-border-strong)" },
  ".cm-button:active": { backgroundImage: "none", backgroundColor: "var(--color-hover)" },
  ".cm-button:focus-visible, .cm-panel.cm-search [name=close]:focus-visible": { outline: "2px solid var(--color-focus)", outlineOffset: "1px" },
  ".cm-panel.cm-search [name=close], .cm-dialog-close": {
    top: "var(--space-3)",
    right: "var(--space-3)",
    width: "var(--control-height-sm)",
    height: "var(--control-height-sm)",
    color: "var(--color-muted)",
    fontSize: "var(--text-lg)",
    borderRadius: "var(--radius-md)",
    cursor: "pointer",
  },
  ".cm-panel.cm-search [name=close]:hover, .cm-dialog-close:hover": { backgroundColor: "var(--color-hover)", color: "var(--color-text)" },
  ".cm-searchMatch": { backgroundColor: "var(--color-warning-soft)", outline: "1px solid var(--color-warning)" },
  ".cm-searchMatch-selected, .cm-searchMatch.cm-searchMatch-selected": { backgroundColor: "var(--color-accent-soft)", outline: "1px solid var(--color-accent)" },
  ".cm-selectionMatch": { backgroundColor: "var(--color-accent-soft)" },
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
    EditorState.phrases.of(EDITOR_PHRASES),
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

/**
 * Indents as the file does: Enter, Tab and the indent commands add one
 * `unit`, its own (tabs or its step of spaces) or its language's custom.
 */
export function fileIndentation(text: string, path: string): Extension {
  const unit = fileIndent(text, path.slice(path.lastIndexOf("/") + 1));
  // A tab shows 4 columns wide, or as wide as a wider step of spaces.
  return [indentUnit.of(unit), EditorState.tabSize.of(unit === "\t" ? 4 : Math.max(4, unit.length))];
}
