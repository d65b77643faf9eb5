import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../../src/app/app";
import { CANVAS_TEXTS } from "../../src/canvas/texts";
import { FilesPane } from "../../src/files/store";
import { FILE_TEXTS } from "../../src/files/texts";
import { unsavedQuestion } from "../../src/state/close-guard";
import { installNative } from "../native";
import { quietLog } from "../helpers";

const CLOSE_GUARD = "../../src/state/close-guard";

describe("the panes' close guards", () => {
  afterEach(() => {
    vi.doUnmock(CLOSE_GUARD);
    vi.resetModules();
  });

  it("importing the panes, the shortcuts and the application object registers none; the application object registers each pane's as it makes it", async () => {
    vi.resetModules();
    const registered: string[] = [];
    vi.doMock(CLOSE_GUARD, async (importOriginal) => {
      const real = await importOriginal<typeof import("../../src/state/close-guard")>();
      return { ...real, addCloseGuard: (unsaved: () => boolean, question: string) => (registered.push(question), real.addCloseGuard(unsaved, question)) };
    });
    await import("../../src/files/store");
    await import("../../src/canvas/pane");
    await import("../../src/terminals/pane");
    await import("../../src/shortcuts/actions");
    const fresh = await import("../../src/app/app");
    expect(registered).toEqual([]);
    installNative();
    const app = new fresh.App({ log: quietLog() });
    void app.filesPane;
    void app.canvasPane;
    void app.terminalsPane;
    // Each once, however often a view reaches for the pane.
    void app.filesPane;
    expect(registered).toEqual([FILE_TEXTS.confirmClose, CANVAS_TEXTS.confirmClose]);
    app.dispose();
  });

  it.each([
    { pane: "filesPane" as const, unsaved: (app: App) => vi.spyOn(app.filesPane.workspace, "hasUnsavedEdits"), question: FILE_TEXTS.confirmClose },
    { pane: "canvasPane" as const, unsaved: (app: App) => vi.spyOn(app.canvasPane.boards, "hasUnsavedEdits"), question: CANVAS_TEXTS.confirmClose },
  ])("the $pane of an application object holds the window while it has unsaved work, until the object is disposed", ({ unsaved, question }) => {
    installNative();
    const app = new App({ log: quietLog() });
    const other = new App({ log: quietLog() });
    const edits = unsaved(app).mockReturnValue(true);
    expect(unsavedQuestion()).toBe(question);
    edits.mockReturnValue(false);
    expect(unsavedQuestion()).toBeUndefined();
    edits.mockReturnValue(true);
    // Another application object's panes are its own.
    void other.filesPane;
    void other.canvasPane;
    other.dispose();
    expect(unsavedQuestion()).toBe(question);
    app.dispose();
    expect(unsavedQuestion()).toBeUndefined();
  });

  it("a pane made outside an application object holds nothing open", () => {
    const pane = new FilesPane();
    vi.spyOn(pane.workspace, "hasUnsavedEdits").mockReturnValue(true);
    expect(pane.hasUnsavedEdits()).toBe(true);
    expect(unsavedQuestion()).toBeUndefined();
  });
});
