// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { Terminal } from "@xterm/xterm";
import "../../src/views/terminals/xterm-host";

describe("terminal labels", () => {
  it("screen readers hear the terminal's input named in Portuguese", () => {
    expect(Terminal.strings.promptLabel).toBe("Entrada do terminal");
    expect(Terminal.strings.tooMuchOutput).not.toMatch(/output/i);
  });
});
