// The colour tokens: every text role stays readable (WCAG AA, 4.5:1) over
// every surface it is drawn on, in both schemes.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { tags } from "@lezer/highlight";
import { SYNTAX_ROLES, syntaxHighlighter } from "../../src/views/syntax";
import { TERMINAL_COLOURS, terminalTheme } from "../../src/views/terminals/terminal-theme";

const css = readFileSync(resolve(__dirname, "../../src/design/tokens.css"), "utf8");

/** The colour tokens of the first rule whose selector list contains `selector`. */
function scheme(selector: string): Record<string, string> {
  const rule = new RegExp(`(?:^|\\n)([^{}]*${selector.replace(/[[\]"]/g, "\\$&")}[^{}]*)\\{([^}]*)\\}`).exec(css);
  if (!rule) throw new Error(`no rule for ${selector}`);
  const out: Record<string, string> = {};
  for (const m of (rule[2] ?? "").matchAll(/--color-([a-z-]+):\s*(#[0-9a-f]{6})\s*;/gi)) out[m[1]!] = m[2]!;
  return out;
}

function luminance(hex: string): number {
  const channel = (i: number) => {
    const c = parseInt(hex.slice(1 + 2 * i, 3 + 2 * i), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
}

function contrast(a: string, b: string): number {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

const SURFACES = ["canvas", "surface", "surface-sunken", "surface-raised", "hover"];
const TEXT_ROLES = ["text", "muted", "accent", "success", "warning", "danger"];
// Text drawn on a filled or tinted background of its own.
const PAIRS: [string, string][] = [
  ["accent-text", "accent"],
  ["danger-text", "danger"],
  ["accent", "accent-soft"],
  ["success", "success-soft"],
  ["warning", "warning-soft"],
  ["danger", "danger-soft"],
  ["text", "accent-soft"],
];

describe("colour tokens", () => {
  it("computes the known contrast of black on white", () => {
    expect(contrast("#000000", "#ffffff")).toBeCloseTo(21, 5);
    expect(contrast("#777777", "#ffffff")).toBeCloseTo(4.48, 2);
  });

  for (const [name, selector] of [
    ["light", '[data-scheme="light"]'],
    ["dark", '[data-scheme="dark"]'],
  ] as const) {
    it(`keeps every text role at 4.5:1 or more in the ${name} scheme`, () => {
      const colours = scheme(selector);
      const failures: string[] = [];
      const check = (fg: string, bg: string) => {
        const [front, back] = [colours[fg], colours[bg]];
        if (!front || !back) throw new Error(`--color-${front ? bg : fg} is missing`);
        const ratio = contrast(front, back);
        if (ratio < 4.5) failures.push(`${fg} on ${bg}: ${ratio.toFixed(2)}`);
      };
      for (const role of TEXT_ROLES) for (const surface of SURFACES) check(role, surface);
      for (const [fg, bg] of PAIRS) check(fg, bg);
      expect(failures).toEqual([]);
    });
  }
});

describe("terminal colours", () => {
  for (const [name, selector] of [
    ["light", '[data-scheme="light"]'],
    ["dark", '[data-scheme="dark"]'],
  ] as const) {
    it(`gives all sixteen from the ${name} scheme's tokens, each readable on the terminal's background`, () => {
      const colours = scheme(selector);
      const theme = terminalTheme((token) => colours[token.replace(/^--color-/, "")] ?? "");
      const failures: string[] = [];
      for (const [key] of TERMINAL_COLOURS) {
        const colour = theme[key];
        if (!colour) throw new Error(`no token for the terminal's ${key}`);
        // The dark scheme's black is a background colour.
        if (name === "dark" && key === "black") continue;
        const ratio = contrast(colour, theme.background!);
        if (ratio < 4.5) failures.push(`${key}: ${ratio.toFixed(2)}`);
      }
      expect(failures).toEqual([]);
      expect(theme.foreground).toBe(colours.text);
      // Each number has its own colour, so programs' colours stay apart.
      expect(new Set(TERMINAL_COLOURS.map(([key]) => theme[key])).size).toBe(16);
    });
  }
});

describe("code colours", () => {
  const syntaxCss = readFileSync(resolve(__dirname, "../../src/views/syntax.css"), "utf8");
  // Code is drawn on the editor's surface, its active line and selection, and the replies' code blocks.
  const BACKGROUNDS = ["surface", "hover", "accent-soft", "surface-sunken"];

  for (const [name, selector] of [
    ["light", '[data-scheme="light"]'],
    ["dark", '[data-scheme="dark"]'],
  ] as const) {
    it(`gives every role a colour of the ${name} scheme, readable at 4.5:1 on every background of code`, () => {
      const colours = scheme(selector);
      const failures: string[] = [];
      for (const [role] of SYNTAX_ROLES) {
        const colour = colours[`syntax-${role}`];
        if (!colour) {
          failures.push(`--color-syntax-${role} is missing`);
          continue;
        }
        for (const bg of BACKGROUNDS) {
          const ratio = contrast(colour, colours[bg]!);
          if (ratio < 4.5) failures.push(`syntax-${role} on ${bg}: ${ratio.toFixed(2)}`);
        }
      }
      expect(failures).toEqual([]);
    });
  }

  it("colours each role's class from its token, and the two schemes apart", () => {
    const [light, dark] = [scheme('[data-scheme="light"]'), scheme('[data-scheme="dark"]')];
    for (const [role] of SYNTAX_ROLES) {
      expect(syntaxCss).toContain(`.syntax-${role} { color: var(--color-syntax-${role});`);
      expect(light[`syntax-${role}`]).not.toBe(dark[`syntax-${role}`]);
    }
  });

  it.each([
    [tags.keyword, "syntax-keyword"],
    [tags.definition(tags.variableName), "syntax-name"],
    [tags.function(tags.variableName), "syntax-function"],
    [tags.string, "syntax-string"],
    [tags.number, "syntax-number"],
    [tags.lineComment, "syntax-comment"],
    [tags.typeName, "syntax-type"],
  ])("marks %s with %s", (tag, cls) => {
    expect(syntaxHighlighter.style([tag])).toBe(cls);
  });
});
