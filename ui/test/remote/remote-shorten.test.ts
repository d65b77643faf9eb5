import { describe, expect, it } from "vitest";
import { collapse, cut, cutTrim, plain, previewText, toolOutput } from "../../src/remote/shorten";
import { qrPath, countdown } from "../../src/remote/qr";
import { scaledSize } from "../../src/remote/images";

describe("text shortening in UTF-16 units", () => {
  it.each([
    ["collapse", () => collapse("  a \n\t b  "), "a b"],
    ["cut keeps n-1 units and …", () => cut("abcdef", 4), "abc…"],
    ["cut leaves a text of n units", () => cut("abcd", 4), "abcd"],
    ["cut counts a surrogate pair as two units", () => cut("😀😀😀", 4), "😀\ud83d…"],
    ["cut keeps the blank before …", () => cut("ab cd", 4), "ab …"],
    ["cut' drops it", () => cutTrim("ab cd", 4), "ab…"],
    [
      "plain: code fence, inline code, image, link, markers, emphasis",
      () => plain("# Título\n- **um** `x`\n> ![i](a.png) [link](http://a)\n```js\nq\n```\n~~fim~~ snake_case", 200),
      "Título um x link [código] fim snake_case",
    ],
    ["plain cuts with cut'", () => plain("palavra **outra** mais", 14), "palavra outra…"],
    ["preview cuts an odd fence off before the last one", () => previewText("antes ```a``` meio ```aberto", 90), "antes [código] meio"],
  ])("%s", (_name, run, expected) => {
    expect(run()).toBe(expected);
  });

  const lines = (n: number, width = 9) => Array.from({ length: n }, (_, i) => String(i).padStart(width, "0")).join("\n");

  it("sends an output of 1500 units whole", () => {
    const text = "x".repeat(1500);
    expect(toolOutput(text, true)).toBe(text);
    expect(toolOutput(text, false)).toBe(text);
  });

  it("sends the tail of a running output, from a line start within its first 160 units", () => {
    const text = lines(400); // 400 lines of 9 digits: 3999 units
    const out = toolOutput(text, true);
    const [head, ...rest] = out.split("\n");
    const tail = rest.join("\n");
    expect(text.endsWith(tail)).toBe(true);
    expect(tail.length).toBeLessThanOrEqual(1500);
    expect(tail.length).toBeGreaterThan(1500 - 160);
    expect(/^\d{9}$/.test(tail.split("\n")[0]!)).toBe(true);
    expect(head).toBe(`… ${(text.length - tail.length).toLocaleString("pt-BR")} caracteres acima`);
    expect(head).toMatch(/^… 2\.\d{3} caracteres acima$/);
  });

  it("sends head and tail of a finished output, with the units left out in Brazilian grouping", () => {
    const text = lines(2000);
    const out = toolOutput(text, false);
    const marker = out.match(/\n… ([\d.]+) caracteres omitidos …\n/)!;
    const head = out.slice(0, marker.index);
    const tail = out.slice(marker.index! + marker[0].length);
    expect(text.startsWith(head)).toBe(true);
    expect(head.length).toBeLessThanOrEqual(400);
    expect(head.length).toBeGreaterThan(240);
    expect(text[head.length]).toBe("\n");
    expect(text.endsWith(tail)).toBe(true);
    expect(tail.length).toBeLessThanOrEqual(1100);
    expect(Number(marker[1]!.replace(/\./g, ""))).toBe(text.length - head.length - tail.length);
  });

  it("keeps a text without line ends at the plain bounds", () => {
    const text = "y".repeat(5000);
    expect(toolOutput(text, true)).toBe(`… 3.500 caracteres acima\n${"y".repeat(1500)}`);
    expect(toolOutput(text, false)).toBe(`${"y".repeat(400)}\n… 3.500 caracteres omitidos …\n${"y".repeat(1100)}`);
  });
});

describe("pairing drawing", () => {
  it("draws dark modules inside a quiet zone of four, and nothing for modules that do not fill the size", () => {
    expect(qrPath("1001", 2)).toBe("M4 4h1v1h-1zM5 5h1v1h-1z");
    expect(qrPath("100", 2)).toBe("");
    expect(qrPath("10x1", 2)).toBe("");
  });

  it("counts down from expiresInMs", () => {
    expect(countdown(180_000, 1000, 1000).clock).toBe("3:00");
    expect(countdown(180_000, 1000, 61_000).clock).toBe("2:00");
    expect(countdown(180_000, 1000, 61_001).clock).toBe("2:00");
    expect(countdown(180_000, 1000, 62_000).clock).toBe("1:59");
    expect(countdown(180_000, 1000, 500_000)).toEqual({ clock: "0:00", left: 0 });
  });

  it("scales to max on the longer side, at least 1", () => {
    expect(scaledSize(800, 400, 100)).toEqual({ width: 100, height: 50 });
    expect(scaledSize(4000, 3, 100)).toEqual({ width: 100, height: 1 });
    expect(scaledSize(80, 40, 100)).toEqual({ width: 80, height: 40 });
  });
});
