import { describe, expect, it } from "vitest";
import { renderMarkdown, safeUrl } from "../../src/views/conversation/markdown";
import { composerAction } from "../../src/views/conversation/keys";
import { imageSrc } from "../../src/views/conversation/rows";
import { tokensPerSecond } from "../../src/views/conversation/pane-strip";
import { rowWindow } from "../../src/views/windowing";
import { argsSummary, displayPath, folderPath, relativeTime, sortedSessions } from "../../src/views/format";
import type { SessionSummary } from "../../src/platform/commands";

describe("renderMarkdown", () => {
  it.each([
    ["<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"],
    ['<img src=x onerror="alert(1)">', "<p>&lt;img src=x onerror=&quot;alert(1)&quot;&gt;</p>"],
    ["[x](javascript:void0)", "<p>x</p>"],
    ["[x](java\tscript:alert(1))", "<p>[x](java\tscript:alert(1))</p>"],
    ['[x](https://a.test/"onmouseover="y)', '<p><a href="https://a.test/&quot;onmouseover=&quot;y" rel="noopener noreferrer">x</a></p>'],
    ["```html\n<b>hi</b>\n```", '<pre data-lang="html"><code>&lt;b&gt;hi&lt;/b&gt;</code></pre>'],
    ["`<i>`", "<p><code>&lt;i&gt;</code></p>"],
    ["**<u>x</u>**", "<p><strong>&lt;u&gt;x&lt;/u&gt;</strong></p>"],
  ])("keeps markup from the source out: %s", (src, html) => {
    expect(renderMarkdown(src)).toBe(html);
  });

  it("renders the common blocks", () => {
    expect(renderMarkdown("# T\n\nsome *em* and **bold**\nnext\n\n- a\n- b\n\n1. one\n> q")).toBe(
      "<h3>T</h3><p>some <em>em</em> and <strong>bold</strong><br>next</p><ul><li>a</li><li>b</li></ul><ol><li>one</li></ol><blockquote>q</blockquote>",
    );
  });

  it.each([
    [
      "a table with alignment and escaped cells",
      "| Nome | Qtd |\n|:--|--:|\n| <b> | 2 |\n| x \\| y | 10 |\n\ndepois",
      '<div class="md-table"><table><thead><tr><th class="align-left">Nome</th><th class="align-right">Qtd</th></tr></thead>' +
        '<tbody><tr><td class="align-left">&lt;b&gt;</td><td class="align-right">2</td></tr><tr><td class="align-left">x | y</td><td class="align-right">10</td></tr></tbody></table></div><p>depois</p>',
    ],
    ["a row shorter than the head", "a|b\n-|-\n| 1 |", '<div class="md-table"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td></td></tr></tbody></table></div>'],
    ["a pipe without a rule stays text", "a | b\nc", "<p>a | b<br>c</p>"],
    ["nested lists of both kinds, back out to the outer level", "- a\n  1. a1\n  2. a2\n    - deep\n- b", "<ul><li>a<ol><li>a1</li><li>a2<ul><li>deep</li></ul></li></ol></li><li>b</li></ul>"],
  ])("renders %s", (_name, src, html) => {
    expect(renderMarkdown(src)).toBe(html);
  });

  it("keeps an unclosed fence (a streaming reply) as code", () => {
    expect(renderMarkdown("a\n```\nx < y")).toBe("<p>a</p><pre><code>x &lt; y</code></pre>");
  });

  it("accepts only web and mail links", () => {
    expect([safeUrl("https://x.test"), safeUrl("mailto:a@b"), safeUrl("file:///etc/passwd"), safeUrl("data:text/html,x")]).toEqual([true, true, false, false]);
  });
});

describe("image parts and the token rate", () => {
  it.each([
    [{ mimeType: "image/webp", data: "AAAA" }, "data:image/webp;base64,AAAA"],
    [{ data: "AAAA" }, "data:image/png;base64,AAAA"],
    // Neither the type nor the data can break out of the address.
    [{ mimeType: 'text/html;x="', data: "AA" }, "data:image/png;base64,AA"],
    [{ mimeType: "image/png", data: 'AA" onerror="x' }, "data:image/png;base64,AAonerror=x"],
  ])("shows %j as %s", (img, src) => {
    expect(imageSrc(img)).toBe(src);
  });

  it.each([
    [{ tokens: 170, windowMs: 10_000 }, 17],
    [{ tokens: 5, windowMs: 0 }, undefined],
    [undefined, undefined],
  ])("reads %j as %s tokens per second", (rate, n) => {
    expect(tokensPerSecond(rate)).toBe(n);
  });
});

describe("composerAction", () => {
  const key = (k: string, shiftKey = false, isComposing = false) => ({ key: k, shiftKey, isComposing });
  it.each([
    [key("Enter"), false, true, "send"],
    [key("Enter"), true, true, "steer"],
    [{ ...key("Enter"), altKey: true }, true, true, "queue"],
    [{ ...key("Enter"), altKey: true }, false, true, "send"],
    [key("Enter", true), false, true, "newline"],
    [key("Enter"), false, false, undefined],
    [key("Enter", false, true), false, true, undefined],
    [key("Escape"), true, false, "abort"],
    [key("Escape"), false, true, undefined],
    [key("a"), false, true, undefined],
  ] as const)("%o streaming=%s text=%s → %s", (k, streaming, hasText, action) => {
    expect(composerAction(k, streaming, hasText)).toBe(action);
  });
});

describe("rowWindow", () => {
  const rows = Array.from({ length: 2000 }, () => 50);
  it("renders only the rows in view and the margin", () => {
    const w = rowWindow(rows, 50_000, 500, 100);
    expect(w).toEqual({ start: 998, end: 1012, before: 49_900, after: (2000 - 1012) * 50 });
  });
  it("keeps the total height", () => {
    for (const top of [0, 1234, 99_500, 200_000]) {
      const w = rowWindow(rows, top, 700);
      const shown = rows.slice(w.start, w.end).reduce((a, b) => a + b, 0);
      expect(w.before + shown + w.after).toBe(100_000);
    }
  });
  it("handles an empty list", () => {
    expect(rowWindow([], 0, 500)).toEqual({ start: 0, end: 0, before: 0, after: 0 });
  });
});

describe("relativeTime", () => {
  const now = Date.UTC(2026, 0, 10, 12);
  it.each([
    [now - 5_000, "agora"],
    [now - 5 * 60_000, "há 5 min"],
    [now - 3 * 3_600_000, "há 3 h"],
    [now - 2 * 86_400_000, "há 2 d"],
  ])("%s → %s", (t, text) => expect(relativeTime(t, now)).toBe(text));
});

describe("sortedSessions", () => {
  const s = (id: string, updatedAt: number, extra: Partial<SessionSummary> = {}): SessionSummary => ({
    path: `/s/${id}.jsonl`,
    id,
    cwd: "/p",
    title: id,
    startedAt: 0,
    updatedAt,
    sizeBytes: 1,
    source: "app",
    pinned: false,
    ...extra,
  });
  it("puts pins first, then the newest, and leaves sub-agent sessions out", () => {
    const list = [s("old", 1), s("new", 3), s("pin", 0, { pinned: true }), s("sub", 9, { parentSession: "new" })];
    expect(sortedSessions(list).map((x) => x.id)).toEqual(["pin", "new", "old"]);
  });

  it.each([
    [{ source: "all", sort: "updated" }, ["pin", "b", "c", "a"]],
    [{ source: "app", sort: "updated" }, ["pin", "c", "a"]],
    [{ source: "terminal", sort: "updated" }, ["b"]],
    [{ source: "all", sort: "created" }, ["pin", "a", "c", "b"]],
    [{ source: "all", sort: "title" }, ["pin", "a", "b", "c"]],
  ] as const)("follows the list view %j", (view, ids) => {
    const list = [
      s("c", 5, { title: "Céu", startedAt: 2 }),
      s("a", 1, { title: "abelha", startedAt: 3 }),
      s("b", 9, { title: "Bola", startedAt: 1, source: "windows" }),
      s("pin", 0, { title: "zz", pinned: true }),
    ];
    expect(sortedSessions(list, view).map((x) => x.id)).toEqual(ids);
  });
});

describe("displayPath", () => {
  it.each([
    ["/home/ana/projeto", "/home/ana", "~/projeto"],
    ["/home/ana", "/home/ana/", "~"],
    ["/home/anabela/x", "/home/ana", "/home/anabela/x"],
    ["/srv/x", undefined, "/srv/x"],
    ["/srv/x", "/", "/srv/x"],
  ])("%s under home %s reads %s", (path, home, shown) => {
    expect(displayPath(path, home)).toBe(shown);
  });
});

describe("folderPath", () => {
  const folder = "/home/ana/projeto";
  const home = "/home/ana";
  it.each([
    ["inside", "/home/ana/projeto/src/app.ts", folder, "src/app.ts"],
    ["the folder itself", "/home/ana/projeto", folder, "."],
    ["the folder with a trailing slash", "/home/ana/projeto/", folder, "."],
    ["inside, folder given with trailing slashes", "/home/ana/projeto/src/", "/home/ana/projeto//", "src"],
    ["a sibling sharing the folder's prefix", "/home/ana/projeto-velho/a.ts", folder, "~/projeto-velho/a.ts"],
    ["outside, in the home folder", "/home/ana/.config/x.json", folder, "~/.config/x.json"],
    ["the home folder", "/home/ana/", folder, "~"],
    ["outside the home folder", "/etc/hosts", folder, "/etc/hosts"],
    ["relative, as the agent wrote it", "src/app.ts", folder, "src/app.ts"],
    ["with no folder known", "/home/ana/projeto/a.ts", undefined, "~/projeto/a.ts"],
    ["the root folder as the conversation's", "/etc/hosts", "/", "etc/hosts"],
  ])("%s: %s from %s reads %s", (_case, path, from, shown) => {
    expect(folderPath(path, from, home)).toBe(shown);
  });
});

describe("argsSummary", () => {
  const place = { folder: "/home/ana/projeto", home: "/home/ana" };
  it.each([
    ["an edit's absolute path", { path: "/home/ana/projeto/src/app.ts", edits: [{ oldText: "a", newText: "b" }] }, "src/app.ts"],
    ["a read's relative path", { path: "src/app.ts" }, "src/app.ts"],
    ["a write's file_path", { file_path: "/home/ana/projeto/novo.txt", content: "x" }, "novo.txt"],
    ["a command, kept whole", { command: "cat /home/ana/projeto/a.txt" }, "cat /home/ana/projeto/a.txt"],
    ["a sub-agent's task", { agent: "explorador", task: "Procurar os arquivos\nda pasta" }, "explorador: Procurar os arquivos da pasta"],
    [
      "parallel tasks",
      {
        tasks: [
          { agent: "explorador", task: "Ler" },
          { agent: "revisor", task: "Revisar" },
        ],
      },
      "explorador: Ler · revisor: Revisar",
    ],
    ["anything else, as JSON", { query: "x" }, '{"query":"x"}'],
  ])("%s reads %j", (_case, args, shown) => {
    expect(argsSummary(args, place)).toBe(shown);
  });
});
