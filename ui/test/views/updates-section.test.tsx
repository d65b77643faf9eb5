// @vitest-environment happy-dom
// The updates page: a background failure is quiet, the user's own is red, and
// the automatic download is offered only where the copy can update itself.
import { describe, expect, it } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import type { UpdateState } from "../../src/platform/commands";
import { SettingsStore } from "../../src/settings/store";
import { AppStore } from "../../src/state/store";
import { UpdatesSection } from "../../src/views/settings/sections/updates";
import { withApp } from "../with-app";
import { quietLog } from "../helpers";

describe("the updates page", () => {
  it("shows a background failure quietly with its time and a check-now button, and the user's own failure in red", () => {
    const failed: UpdateState = { phase: "error", current: "0.26.8", installable: true, error: "Não foi possível falar com o servidor de atualizações." };
    const parts = { store: new AppStore(), log: quietLog() };
    const app = { ...parts, settings: new SettingsStore(parts as never) };
    app.store.update.value = { ...failed, installable: false, reason: "Esta cópia não tem como se atualizar sozinha." };
    app.store.updateAttempt.value = { by: "background", at: Date.UTC(2026, 0, 2, 12) };
    const root = document.createElement("div");
    document.body.appendChild(root);
    act(() => render(withApp(app as never, <UpdatesSection />), root));
    const $ = (sel: string) => root.querySelector(sel);

    expect($(".settings-error, [role=alert]")).toBeNull();
    expect($(".update-status")!.textContent).toBe("A atualização automática não deu certo.");
    expect($("[data-update=quiet]")!.textContent).toContain(failed.error);
    expect($("[data-update=quiet] time")!.getAttribute("datetime")).toBe("2026-01-02T12:00:00.000Z");
    expect($("[data-action=update-check]")!.textContent).toBe("Procurar atualização");
    expect($("[data-setting=autoUpdate]")).toBeNull();

    act(() => {
      app.store.update.value = failed;
      app.store.updateAttempt.value = { by: "user", at: 8 };
    });
    expect($(".settings-error")!.textContent).toBe(failed.error);
    expect($("[data-update=quiet]")).toBeNull();
    expect($("[data-action=update-check]")!.textContent).toBe("Procurar atualização");
    expect($("[data-setting=autoUpdate]")).not.toBeNull();
    render(null, root);
    root.remove();
  });
});
