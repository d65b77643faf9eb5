// A small Markdown renderer for the conversation rows. Every piece of text is
// escaped before any tag is added, so agent output can never inject markup;
// links keep only http(s) and mailto targets.

const ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ESCAPES[c]!);
}

const SAFE_URL = /^(https?:\/\/|mailto:)/i;

/** Whether a link target may be shown as a link. */
export function safeUrl(url: string): boolean {
  // Control characters and blanks inside a scheme are how "java\tscript:" slips through.
  // eslint-disable-next-line no-control-regex
  return SAFE_URL.test(url) && !/[\u0000-\u001f\s]/.test(url);
}

function inline(src: string): string {
  // Code spans first, kept out of the other rules.
  const parts = src.split(/(`[^`\n]+`)/);
  return parts
    .map((part, i) => {
      if (i % 2 === 1) return `<code>${escapeHtml(part.slice(1, -1))}</code>`;
      let out = "";
      let last = 0;
      const link = /\[([^\]\n]+)\]\(([^)\s]+)\)/g;
      for (let m = link.exec(part); m; m = link.exec(part)) {
        out += emphasis(escapeHtml(part.slice(last, m.index)));
        const label = emphasis(escapeHtml(m[1]!));
        const url = m[2]!;
        out += safeUrl(url) ? `<a href="${escapeHtml(url)}" rel="noopener noreferrer">${label}</a>` : label;
        last = m.index + m[0].length;
      }
      return out + emphasis(escapeHtml(part.slice(last)));
    })
    .join("");
}

// Works on escaped text: the markers are plain characters there.
function emphasis(html: string): string {
  return html
    .replace(/\*\*([^*\n]+)\*\*/g, "<strong>$1</strong>")
    .replace(/__([^_\n]+)__/g, "<strong>$1</strong>")
    .replace(/(^|[^*\w])\*([^*\n]+)\*(?!\*)/g, "$1<em>$2</em>")
    .replace(/~~([^~\n]+)~~/g, "<del>$1</del>");
}

const TABLE_RULE = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

function tableCells(line: string): string[] {
  let body = line.trim();
  if (body.startsWith("|")) body = body.slice(1);
  if (body.endsWith("|") && !body.endsWith("\\|")) body = body.slice(0, -1);
  return body.split(/(?<!\\)\|/).map((c) => c.trim().replace(/\\\|/g, "|"));
}

function alignment(rule: string): ("left" | "center" | "right" | undefined)[] {
  return tableCells(rule).map((c) => (c.startsWith(":") && c.endsWith(":") ? "center" : c.endsWith(":") ? "right" : c.startsWith(":") ? "left" : undefined));
}

function tableHtml(head: string[], aligns: ReturnType<typeof alignment>, body: string[][]): string {
  const cell = (tag: "th" | "td", text: string, i: number) => {
    const a = aligns[i];
    return `<${tag}${a ? ` class="align-${a}"` : ""}>${inline(text)}</${tag}>`;
  };
  const rowOf = (tag: "th" | "td", cells: string[]) => `<tr>${head.map((_, i) => cell(tag, cells[i] ?? "", i)).join("")}</tr>`;
  return `<div class="md-table"><table><thead>${rowOf("th", head)}</thead><tbody>${body.map((r) => rowOf("td", r)).join("")}</tbody></table></div>`;
}

interface OpenList {
  tag: "ul" | "ol";
  indent: number;
  items: string[];
}

/** Renders Markdown to HTML that holds no markup from the source. */
export function renderMarkdown(src: string): string {
  return markdownBlocks(src).join("");
}

/**
 * The same HTML as its top-level blocks, each one element: a reply that grows
 * while it streams changes only in its last blocks.
 */
export function markdownBlocks(src: string): string[] {
  const lines = src.replace(/\r\n?/g, "\n").split("\n");
  const out: string[] = [];
  let para: string[] = [];
  // Open lists, outermost first; a deeper indent opens a list inside the last item.
  const lists: OpenList[] = [];
  const flushPara = () => {
    if (para.length) out.push(`<p>${para.map(inline).join("<br>")}</p>`);
    para = [];
  };
  const closeList = () => {
    const l = lists.pop()!;
    const html = `<${l.tag}>${l.items.map((i) => `<li>${i}</li>`).join("")}</${l.tag}>`;
    const parent = lists[lists.length - 1];
    if (parent && parent.items.length) parent.items[parent.items.length - 1] += html;
    else out.push(html);
  };
  const flushList = () => {
    while (lists.length) closeList();
  };
  const listItem = (indent: number, tag: "ul" | "ol", text: string) => {
    while (lists.length && indent < lists[lists.length - 1]!.indent) closeList();
    const top = lists[lists.length - 1];
    if (!top || indent > top.indent) lists.push({ tag, indent, items: [] });
    else if (top.tag !== tag) {
      closeList();
      lists.push({ tag, indent, items: [] });
    }
    lists[lists.length - 1]!.items.push(inline(text));
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    const fence = /^\s*(```|~~~)\s*([\w+.-]*)/.exec(line);
    if (fence) {
      flushPara();
      flushList();
      const body: string[] = [];
      for (i++; i < lines.length && !lines[i]!.trim().startsWith(fence[1]!); i++) body.push(lines[i]!);
      const lang = fence[2] ? ` data-lang="${escapeHtml(fence[2])}"` : "";
      out.push(`<pre${lang}><code>${escapeHtml(body.join("\n"))}</code></pre>`);
      continue;
    }
    const next = lines[i + 1];
    if (line.includes("|") && next !== undefined && next.includes("-") && TABLE_RULE.test(next)) {
      flushPara();
      flushList();
      const head = tableCells(line);
      const aligns = alignment(next);
      const body: string[][] = [];
      for (i += 2; i < lines.length && lines[i]!.includes("|") && lines[i]!.trim(); i++) body.push(tableCells(lines[i]!));
      i--;
      out.push(tableHtml(head, aligns, body));
      continue;
    }
    const heading = /^(#{1,6})\s+(.*)$/.exec(line);
    const bullet = /^(\s*)[-*+]\s+(.*)$/.exec(line);
    const numbered = /^(\s*)\d+[.)]\s+(.*)$/.exec(line);
    const quote = /^>\s?(.*)$/.exec(line);
    if (heading) {
      flushPara();
      flushList();
      const level = Math.min(6, heading[1]!.length + 2);
      out.push(`<h${level}>${inline(heading[2]!)}</h${level}>`);
    } else if (bullet || numbered) {
      flushPara();
      const m = (bullet ?? numbered)!;
      listItem(m[1]!.replace(/\t/g, "    ").length, bullet ? "ul" : "ol", m[2]!);
    } else if (quote) {
      flushPara();
      flushList();
      out.push(`<blockquote>${inline(quote[1]!)}</blockquote>`);
    } else if (/^\s*(---+|\*\*\*+)\s*$/.test(line)) {
      flushPara();
      flushList();
      out.push("<hr>");
    } else if (!line.trim()) {
      flushPara();
      flushList();
    } else {
      flushList();
      para.push(line);
    }
  }
  flushPara();
  flushList();
  return out;
}
