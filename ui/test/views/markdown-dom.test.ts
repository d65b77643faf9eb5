// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { markdownBlocks, renderMarkdown } from "../../src/views/conversation/markdown";
import { releaseBlocks, showBlocks } from "../../src/views/conversation/markdown-dom";

const show = (el: Element, text: string) => showBlocks(el, markdownBlocks(text));

describe("markdown shown in place", () => {
  // Each step: the reply so far, and how many of the previous step's first nodes stay the same objects.
  it.each([
    ["a paragraph grows", ["Um", "Um dois", "Um dois três"], [0, 0]],
    ["finished blocks stay while the last one grows", ["# T\n\nprimeiro", "# T\n\nprimeiro\n\n- a", "# T\n\nprimeiro\n\n- a\n- b"], [2, 2]],
    ["a fence closes: the blocks before the new one stay", ["texto\n\n```\ncode", "texto\n\n```\ncode\n```\n\nfim"], [2]],
    ["a reply that shrinks (edited) keeps its unchanged head", ["a\n\nb\n\nc", "a\n\nb"], [2]],
    ["the first block changes: everything is new", ["a\n\nb", "x\n\nb"], [0]],
  ])("%s", (_name, steps, kept) => {
    const el = document.createElement("div");
    let before: Node[] = [];
    steps.forEach((text, i) => {
      show(el, text);
      expect(el.innerHTML).toBe(renderMarkdown(text));
      const now = Array.from(el.childNodes);
      if (i > 0) {
        const same = now.findIndex((n, j) => n !== before[j]);
        expect(same === -1 ? Math.min(now.length, before.length) : same).toBe(kept[i - 1]);
      }
      before = now;
    });
  });

  it("shows the same text again without touching a node", () => {
    const el = document.createElement("div");
    show(el, "a\n\nb");
    const nodes = Array.from(el.childNodes);
    show(el, "a\n\nb");
    expect(Array.from(el.childNodes)).toEqual(nodes);
    expect(nodes.every((n, i) => n === el.childNodes[i])).toBe(true);
  });

  it("replaces what it did not put there, and lets go of everything when released", () => {
    const el = document.createElement("div");
    el.innerHTML = "<p>velho</p><p>outro</p>";
    show(el, "novo");
    expect(el.innerHTML).toBe("<p>novo</p>");
    releaseBlocks(el);
    expect(el.childNodes.length).toBe(0);
    show(el, "novo\n\nmais");
    expect(el.innerHTML).toBe(renderMarkdown("novo\n\nmais"));
  });
});
