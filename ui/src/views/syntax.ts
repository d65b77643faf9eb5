// Code highlighting shared by the editor and the code blocks of replies: each
// kind of token gets a class, and syntax.css colours the class from the
// scheme's tokens, so both schemes have their own palette and switching the
// scheme needs no reconfiguration.

import { tagHighlighter, tags as t, type Highlighter, type Tag } from "@lezer/highlight";
import "./syntax.css";

/** Each role, coloured by --color-syntax-<role>, with the tokens it covers. */
export const SYNTAX_ROLES: readonly (readonly [string, readonly Tag[]])[] = [
  ["keyword", [t.keyword, t.modifier, t.controlKeyword, t.operatorKeyword, t.definitionKeyword, t.moduleKeyword, t.self, t.null, t.bool, t.atom]],
  ["name", [t.definition(t.variableName), t.labelName, t.namespace, t.macroName]],
  ["function", [t.function(t.variableName), t.function(t.propertyName), t.function(t.definition(t.variableName))]],
  ["property", [t.propertyName, t.definition(t.propertyName)]],
  ["type", [t.typeName, t.className, t.definition(t.typeName)]],
  ["string", [t.string, t.special(t.string), t.character, t.inserted]],
  ["number", [t.number, t.integer, t.float, t.unit]],
  ["regexp", [t.regexp, t.escape]],
  ["comment", [t.comment, t.lineComment, t.blockComment, t.docComment, t.quote]],
  ["tag", [t.tagName, t.deleted]],
  ["attribute", [t.attributeName]],
  ["meta", [t.meta, t.processingInstruction, t.annotation, t.documentMeta]],
  ["link", [t.link, t.url]],
  ["invalid", [t.invalid]],
];

/** Classes for the roles, plus plain emphasis for headings and the like (no colour of their own). */
export const syntaxHighlighter: Highlighter = tagHighlighter([
  ...SYNTAX_ROLES.map(([role, list]) => ({ tag: list as Tag[], class: `syntax-${role}` })),
  { tag: t.heading, class: "syntax-heading" },
  { tag: t.strong, class: "syntax-strong" },
  { tag: t.emphasis, class: "syntax-emphasis" },
  { tag: t.strikethrough, class: "syntax-strike" },
]);
