// @vitest-environment happy-dom
// The editor keeps a file as it is written: Enter and Tab indent as the file
// does, and a save writes back every untouched byte (byte-order mark, each
// line's own ending, the last line's ending or its absence).
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { forceParsing, getIndentUnit, language } from "@codemirror/language";
import { EditorView, runScopeHandlers } from "@codemirror/view";
import { decodeText, textForm, textOfForm } from "../../src/files/bytes";
import { EditorSession } from "../../src/files/editor";
import { customIndent, detectIndent } from "../../src/files/indent";
import { EDITOR_PHRASES, FILE_TEXTS } from "../../src/files/texts";
import { FileEditor } from "../../src/views/files/editor-view";
import { b64 } from "../helpers";
import { settle, WorkspaceDouble } from "../workspace-double";

let root: HTMLElement | undefined;

afterEach(() => {
  if (root) act(() => render(null, root!));
  document.body.innerHTML = "";
  root = undefined;
});

/** The file in the real editor view, as the files pane shows it. */
async function inEditor(path: string, text: string) {
  const fs = new WorkspaceDouble();
  fs.files.set(path, { text, mtime: 10 });
  const session = new EditorSession(path, { call: fs.call });
  await session.open();
  root = document.createElement("div");
  document.body.append(root);
  // Unfocused: the test's DOM has no layout for the editor's selection drawing.
  act(() => render(<FileEditor session={session} autoFocus={false} />, root!));
  const view = EditorView.findFromDOM(root.querySelector<HTMLElement>(".cm-editor")!)!;
  return { fs, session, view };
}

function press(view: EditorView, key: string, mods: { ctrlKey?: boolean; shiftKey?: boolean } = {}): boolean {
  // Indentation reads the syntax tree, which the editor parses in slices of
  // idle time: on a busy machine the last typed line may not be parsed yet.
  forceParsing(view, view.state.doc.length, 10_000);
  return runScopeHandlers(view, new KeyboardEvent("keydown", { key, ...mods }), "editor");
}

/** Puts the cursor at the end of the line that reads `line`. */
function endOf(view: EditorView, line: string): void {
  const at = view.state.doc.toString().indexOf(`${line}\n`);
  expect(at).toBeGreaterThanOrEqual(0);
  view.dispatch({ selection: { anchor: at + line.length } });
}

/** Text typed or pasted at the cursor, not indented by the editor. */
function typeText(view: EditorView, text: string): void {
  view.dispatch(view.state.replaceSelection(text));
}

async function saveWithKeys(view: EditorView, session: EditorSession): Promise<void> {
  expect(press(view, "s", { ctrlKey: true })).toBe(true);
  await settle();
  expect(session.status.value).toMatchObject({ dirty: false, error: undefined });
}

const PYTHON = [
  "def total(values):",
  "    result = 0",
  "    for value in values:",
  "        result += value",
  "    return result",
  "",
  "",
  'if __name__ == "__main__":',
  "    print(total([1, 2, 3]))",
  "",
].join("\n");

const MAKEFILE = ["all: app", "", "app: main.c", "\tcc -o app main.c", "", "clean:", "\trm -f app", ""].join("\n");

describe("indentation in the editor", () => {
  it("a Python file indented by 4: Enter and Tab add 4, the save changes only the new lines, and it compiles", { timeout: 90_000 }, async () => {
    const { fs, session, view } = await inEditor("/r/calc.py", PYTHON);
    // The language loads on its own; Enter after a block's head depends on it.
    for (let i = 0; i < 600 && !view.state.facet(language); i++) await new Promise((r) => setTimeout(r, 100));
    expect(view.state.facet(language)?.name).toBe("python");
    expect(getIndentUnit(view.state)).toBe(4);

    endOf(view, "    for value in values:");
    expect(press(view, "Enter")).toBe(true);
    typeText(view, "if value < 0:");
    expect(press(view, "Enter")).toBe(true);
    typeText(view, "continue");
    // A line pasted flush left after the return, then Tab: back in the function.
    endOf(view, "    return result");
    typeText(view, "\nresult = None");
    expect(press(view, "Tab")).toBe(true);
    await saveWithKeys(view, session);

    const saved = fs.files.get("/r/calc.py")!.text;
    expect(saved).toBe(
      PYTHON.replace("    for value in values:\n", "    for value in values:\n        if value < 0:\n            continue\n").replace("    return result\n", "    return result\n    result = None\n"),
    );
    const folder = mkdtempSync(join(tmpdir(), "kestrun-indent-"));
    try {
      writeFileSync(join(folder, "calc.py"), saved);
      execFileSync("python3", ["-m", "py_compile", join(folder, "calc.py")], { stdio: "pipe" });
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  it("a Makefile indented by tabs: Enter and Tab add a tab, and the rest stays byte for byte", async () => {
    const { fs, session, view } = await inEditor("/r/Makefile", MAKEFILE);
    endOf(view, "\tcc -o app main.c");
    expect(press(view, "Enter")).toBe(true);
    typeText(view, "strip app");
    endOf(view, "\trm -f app");
    typeText(view, "\necho limpo");
    expect(press(view, "Tab")).toBe(true);
    await saveWithKeys(view, session);
    expect(fs.files.get("/r/Makefile")!.text).toBe(MAKEFILE.replace("main.c\n\n", "main.c\n\tstrip app\n\n").replace("\trm -f app\n", "\trm -f app\n\techo limpo\n"));
  });

  it.each([
    { what: "tabs", text: "a {\n\tb;\n\t\tc;\n  d;\n}\n", name: "x.css", unit: "\t" },
    { what: "4 spaces, with a wrapped argument and deeper dedents", text: "if a:\n    if b:\n        f(1,\n          2)\nx\n    y\n", name: "x.txt", unit: "    " },
    { what: "2 spaces among block comments", text: "/**\n * one\n */\nf() {\n  g();\n  /**\n   * two\n   */\n  if (x) {\n    h();\n  }\n}\n", name: "x.ts", unit: "  " },
    { what: "3 spaces", text: "a\n   b\n      c\n   d\n", name: "x.py", unit: "   " },
    { what: "nothing indented, in Python", text: "x = 1\n", name: "calc.py", unit: "    " },
    { what: "nothing indented, in a Makefile", text: "all:\n", name: "Makefile", unit: "\t" },
    { what: "nothing indented, in another file", text: "", name: "notas.md", unit: "  " },
  ])("a file with $what indents by its own unit", ({ text, name, unit }) => {
    expect(detectIndent(text) ?? customIndent(name)).toBe(unit);
  });
});

describe("a save keeps the file's bytes", () => {
  it.each([
    { what: "LF without a last line ending", disk: "a\nb", edited: "a\nB", saved: "a\nB" },
    { what: "CR LF", disk: "a\r\nb\r\n", edited: "a\nB\nc\n", saved: "a\r\nB\r\nc\r\n" },
    { what: "mixed endings, untouched lines keeping theirs", disk: "a\r\nb\nc\r\nd\r\n", edited: "a\nb\nX\nc\nd\n", saved: "a\r\nb\nX\r\nc\r\nd\r\n" },
    { what: "lone CR endings", disk: "a\rb\r", edited: "a\nb\nc\r", saved: "a\rb\rc\r" },
    { what: "a line end added to the last line", disk: "a\r\nb", edited: "a\nb\n", saved: "a\r\nb\r\n" },
  ])("$what", ({ disk, edited, saved }) => {
    const { text, form } = textForm(disk, false);
    expect(textOfForm(text, form)).toBe(disk);
    expect(textOfForm(edited, form)).toBe(saved);
  });

  it("a file with a byte-order mark keeps it, and the editor does not show it", async () => {
    const { fs, session, view } = await inEditor("/r/bom.txt", "\uFEFFum\r\ndois\r\n");
    expect(decodeText(b64("\uFEFFum")).bom).toBe(true);
    expect(view.state.doc.toString()).toBe("um\ndois\n");
    view.dispatch({ changes: { from: view.state.doc.length, insert: "três\n" } });
    await saveWithKeys(view, session);
    expect(fs.files.get("/r/bom.txt")!.text).toBe("\uFEFFum\r\ndois\r\ntrês\r\n");
  });
});

describe("a file that is not UTF-8", () => {
  it("is not opened for editing, so no save can turn its bytes into replacement characters", async () => {
    const latin1 = new Uint8Array([0x6f, 0x6c, 0xe1, 0x0a]); // "olá\n" in Latin-1
    expect(decodeText(b64(latin1)).exact).toBe(false);
    const fs = new WorkspaceDouble();
    const call = ((name: string, args: Record<string, unknown>) =>
      name === "fs_read_bytes" ? Promise.resolve({ base64: b64(latin1), size: 4, mtime: 1 }) : fs.call(name as never, args as never)) as typeof fs.call;
    const session = new EditorSession("/r/latin1.txt", { call });
    await session.open();
    expect(session.status.value.phase).toBe("notUtf8");
    expect(session.text).toBeNull();
    root = document.createElement("div");
    document.body.append(root);
    act(() => render(<FileEditor session={session} autoFocus={false} />, root!));
    expect(root.querySelector(".cm-editor")).toBeNull();
    expect(root.textContent).toContain(FILE_TEXTS.notUtf8);
    expect(await session.save()).toBe(false);
    expect(fs.named("fs_write_checked")).toEqual([]);
  });
});

describe("the editor's search panel", () => {
  it("speaks Portuguese", async () => {
    const { view } = await inEditor("/r/a.txt", "um\n");
    expect(press(view, "f", { ctrlKey: true })).toBe(true);
    const panel = root!.querySelector<HTMLElement>(".cm-search")!;
    expect(panel.querySelector<HTMLInputElement>("[name=search]")!.placeholder).toBe(EDITOR_PHRASES.Find);
    const words = [...panel.querySelectorAll("button, label")].map((el) => el.getAttribute("aria-label") ?? el.textContent);
    expect(words).toEqual(["próximo", "anterior", "todos", "maiúsculas e minúsculas", "expressão regular", "palavra inteira", "substituir", "substituir todos", "fechar"]);
  });
});
