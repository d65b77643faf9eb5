// @vitest-environment happy-dom
// A reply's code blocks: a copy button that says "Copiado", and highlighting
// loaded only when a block names a language, one language's parser at a time.
import { afterEach, describe, expect, it, vi } from "vitest";
import { languages } from "@codemirror/language-data";
import { markdownBlocks } from "../../src/views/conversation/markdown";
import { showBlocks } from "../../src/views/conversation/markdown-dom";
import { COPIED_MS, copyCodeBlock, decorateCodeBlocks } from "../../src/views/conversation/code-blocks";
import { highlightCode } from "../../src/views/conversation/code-highlight";

function reply(text: string): HTMLElement {
  const el = document.createElement("div");
  document.body.append(el);
  showBlocks(el, markdownBlocks(text));
  return el;
}

afterEach(() => {
  document.body.textContent = "";
  vi.useRealTimers();
});

describe("code blocks in replies", () => {
  it("copy the block's code, say Copiado for a moment, and say when copying failed", async () => {
    vi.useFakeTimers();
    const el = reply("Rode:\n\n```sh\nmake test\n```\n\n```\nsem linguagem\n```");
    decorateCodeBlocks(el, () => new Promise(() => {}));
    const buttons = el.querySelectorAll<HTMLElement>("pre > [data-action=copy-code]");
    expect(buttons).toHaveLength(2);
    expect(buttons[0]!.textContent).toBe("Copiar");
    expect(buttons[0]!.getAttribute("aria-label")).toBe("Copiar código");

    const write = vi.fn(async (_text: string) => {});
    await copyCodeBlock(buttons[0]!, write);
    expect(write).toHaveBeenCalledWith("make test");
    expect(buttons[0]!.textContent).toBe("Copiado");
    vi.advanceTimersByTime(COPIED_MS);
    expect(buttons[0]!.textContent).toBe("Copiar");

    await copyCodeBlock(buttons[1]!, () => Promise.reject(new Error("negado")));
    expect(buttons[1]!.textContent).toBe("Não copiou");

    // Shown again (a reply that grows), a block keeps its one button.
    decorateCodeBlocks(el, () => new Promise(() => {}));
    expect(el.querySelectorAll("[data-action=copy-code]")).toHaveLength(2);
  });

  it("load the highlighter only for a block that names a language", () => {
    const load = vi.fn(() => new Promise<never>(() => {}));
    decorateCodeBlocks(reply("Sem código aqui.\n\n```\nsó texto\n```"), load);
    expect(load).not.toHaveBeenCalled();
    decorateCodeBlocks(reply("```ts\nconst a = 1;\n```"), load);
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("highlight with the editor's parsers and classes, loading only the block's language", async () => {
    const loaded = (name: string) => languages.find((l) => l.name === name)!.support !== undefined;
    expect(loaded("Python")).toBe(false);
    const el = reply("```py\ndef soma(a):\n    return a + 1  # um\n```");
    const code = el.querySelector("code")!;
    expect(await highlightCode(code, "py")).toBe(true);
    expect(code.textContent).toBe("def soma(a):\n    return a + 1  # um");
    expect(code.querySelector(".syntax-keyword")!.textContent).toBe("def");
    expect(code.querySelector(".syntax-number")!.textContent).toBe("1");
    expect(code.querySelector(".syntax-comment")!.textContent).toBe("# um");
    expect(loaded("Python")).toBe(true);
    expect(loaded("Rust")).toBe(false);
    // Markup in the code stays text.
    const tags = reply('```html\n<b onclick="x()">oi</b>\n```').querySelector("code")!;
    expect(await highlightCode(tags, "html")).toBe(true);
    expect(tags.textContent).toBe('<b onclick="x()">oi</b>');
    expect(tags.querySelector("b")).toBeNull();
    // A language nobody knows leaves the text as it is.
    const other = reply("```nada-disso\nx = 1\n```").querySelector("code")!;
    expect(await highlightCode(other, "nada-disso")).toBe(false);
    expect(other.children).toHaveLength(0);
  });
});
