import { describe, expect, it } from "vitest";
import { addPendingQuestion, askAnswer, answerRemovesQuestion, countdownText, questionFromRequest } from "../../src/rpc/dialogs";
import type { ExtensionUiRequest } from "../../src/rpc/messages";

const req = (over: Partial<ExtensionUiRequest>): ExtensionUiRequest => ({ type: "extension_ui_request", id: "q", method: "select", ...over });

describe("dialog questions", () => {
  it.each([
    [90_000, 0, "responde em 1:30"],
    [90_000, 79_500, "responde em 0:11"],
    [90_000, 80_000, "responde em 0:10 — O tempo está terminando: se ninguém responder, a opção recomendada é enviada."],
    [5_000, 9_000, "responde em 0:00 — O tempo está terminando: se ninguém responder, a opção recomendada é enviada."],
  ])("counts down a %d ms limit after %d ms", (timeout, elapsed, text) => {
    const q = questionFromRequest(req({ method: "confirm", timeout }), 1000)!;
    expect(countdownText(q, 1000 + elapsed)).toBe(text);
  });

  it("never shows more than the limit, even with a clock read before the question arrived", () => {
    const q = questionFromRequest(req({ method: "confirm", timeout: 60_000 }), 5000)!;
    expect(countdownText(q, 1000)).toBe("responde em 1:00");
  });

  it("has no countdown without a limit and ignores non-question methods", () => {
    expect(countdownText(questionFromRequest(req({ method: "input" }), 0)!, 5)).toBeUndefined();
    expect(questionFromRequest(req({ method: "notify" }), 0)).toBeUndefined();
  });

  it("makes choice lists: radio leaves out a last Other option, actions come after the markable ones", () => {
    const radio = questionFromRequest(req({ selectionMarker: "radio", options: ["a", "b", "Other (escrever)"], initialIndex: 1 }), 0)!;
    expect(radio.choice).toMatchObject({ marker: "radio", markable: 2, focus: 1, otherIndex: 2 });
    const box = questionFromRequest(
      req({
        selectionMarker: "checkbox",
        markableCount: 2,
        checkedIndices: [1, 5],
        options: ["x", "y", "Done selecting", "Other…"],
        optionDetails: [{ description: "primeiro" }],
      }),
      0,
    )!;
    expect(box.choice).toEqual({ marker: "checkbox", markable: 2, checked: [1], focus: 0, details: ["primeiro", undefined, undefined, undefined], doneIndex: 2, otherIndex: 3 });
  });

  it("replaces a re-sent checkbox list in place, ignoring the selected count in its title", () => {
    const first = questionFromRequest(req({ id: "1", selectionMarker: "checkbox", title: "Arquivos", options: ["x", "y", "Done selecting"], markableCount: 2 }), 0)!;
    const other = questionFromRequest(req({ id: "2", method: "confirm", title: "Seguir?" }), 0)!;
    const again = questionFromRequest(req({ id: "3", selectionMarker: "checkbox", title: "(1 selected) Arquivos", options: ["x", "y", "Done selecting"], markableCount: 2, checkedIndices: [0] }), 0)!;
    expect(addPendingQuestion([first, other], again).map((q) => q.id)).toEqual(["3", "2"]);
    expect(answerRemovesQuestion(again, { value: "x" })).toBe(false);
    expect(answerRemovesQuestion(again, { value: "Done selecting" })).toBe(true);
  });

  it("answers ask questions with chosen labels and a trimmed free answer", () => {
    const qs = [{ id: "a", options: [{ label: "Sim" }, { label: "Não" }] }, { id: "b", multiSelect: true, options: [{ label: "x" }, { label: "y" }] }, { id: "c" }];
    expect(askAnswer(qs, { a: ["Sim"], b: ["x", "y"] }, { a: "  depende ", b: " e z ", c: "  " })).toEqual({
      answers: [
        { id: "a", selectedOptions: [], customInput: "depende" },
        { id: "b", selectedOptions: ["x", "y"], customInput: "e z" },
        { id: "c", selectedOptions: [] },
      ],
    });
  });
});
