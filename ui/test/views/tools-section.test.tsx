// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import type { App } from "../../src/app/app";
import { ToolsStore } from "../../src/settings/tools";
import { ToolsSection } from "../../src/views/settings/sections/tools";
import { installNative, uninstallNative } from "../native";
import { withApp } from "../with-app";
import { toolRow } from "../helpers";

const WHY = "Esta versão do app ainda não instala esta ferramenta: faltam nela os dados para conferir o download, e o app não instala nada sem conferir.";
const row = toolRow;

let root: HTMLElement | undefined;
afterEach(() => {
  if (root) render(null, root);
  root?.remove();
  uninstallNative();
});

async function flush() {
  for (let i = 0; i < 5; i++) await act(async () => Promise.resolve());
}

describe("tools section", () => {
  it("a tool this build cannot install says why and offers no Instalar; the others keep their button", async () => {
    const native = installNative({
      tools_status: [row("rtk", { unavailable: WHY }), row("graft", { detail: "o app baixa o graft e o modelo (cerca de 640 MB)" }), row("ponytail", { installed: true, unavailable: WHY })],
      tools_install: (args: Record<string, unknown>) => row(String(args.id), { installed: true }),
    });
    const tools = new ToolsStore();
    root = document.createElement("div");
    document.body.appendChild(root);
    act(() => render(withApp({ settings: { tools } } as unknown as App, <ToolsSection />), root!));
    await flush();

    const card = (id: string) => root!.querySelector(`[data-tool="${id}"]`) as HTMLElement;
    const buttons = (id: string) => [...card(id).querySelectorAll("button")].map((b) => b.textContent);
    expect(buttons("rtk")).toEqual([]);
    expect(card("rtk").querySelector(".tool-unavailable")?.textContent).toBe(WHY);
    expect(card("rtk").textContent).not.toContain("sha256");
    expect(buttons("graft")).toEqual(["Instalar"]);
    expect(card("graft").querySelector(".tool-unavailable")).toBeNull();
    // An installed tool can still be removed, whatever its install would need.
    expect(buttons("ponytail")).toEqual(["Remover"]);
    expect(card("ponytail").querySelector(".tool-unavailable")).toBeNull();

    // The store does not send what the view does not offer.
    expect(await tools.run("rtk", "install")).toBe(false);
    expect(native.argsOf("tools_install")).toEqual([]);
    expect(await tools.run("graft", "install")).toBe(true);
    expect(native.argsOf("tools_install")).toEqual([{ id: "graft" }]);
  });
});
