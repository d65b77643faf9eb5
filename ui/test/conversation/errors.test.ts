import { describe, expect, it } from "vitest";
import { addErrorNotice, classifyError, errorDetail, errorKind, resetTime } from "../../src/conversation/errors";
import { emptyTab, type TabState } from "../../src/conversation/types";

const at1403 = new Date(2026, 5, 10, 14, 3, 0).getTime();

describe("error classifier", () => {
  it.each([
    [429, "Rate limited", "limit"],
    [500, "Your quota is gone", "limit"],
    [undefined, "Provider requested 5000ms wait", "limit"],
    [401, "Unauthorized", "auth"],
    [403, "forbidden", "auth"],
    [undefined, "Invalid API key provided", "auth"],
    [401, "Your billing details are missing", "credits"],
    [402, "nope", "credits"],
    [undefined, "insufficient_balance for this request", "credits"],
    [undefined, "spending cap reached", "credits"],
    [529, "whatever", "overloaded"],
    [503, "x", "overloaded"],
    [undefined, "The model is overloaded", "overloaded"],
    [500, "Internal server error", "other"],
    [undefined, "", "other"],
  ])("status %s with %j is %s", (status, message, kind) => {
    expect(errorKind(message, status)).toBe(kind);
  });

  it("gives 429 with 'try again in 2 minutes' at 14:03 the limit headline back at 14:05, then the message", () => {
    const message = "429 Too many requests, try again in 2 minutes";
    const c = classifyError(message, 429, at1403);
    expect(c.kind).toBe("limit");
    expect(c.resetsAt).toBe(at1403 + 120_000);
    expect(c.text).toBe(`Limite de uso do provedor atingido · volta às 14:05\n${message}`);
  });

  it.each([
    ["try again in 30s", 30_000],
    ["Please retry after 1500 ms", 1_500],
    ["retry after 2 hours", 7_200_000],
    ["Provider requested 90000ms wait", 90_000],
    ['{"resets_in_seconds": 600}', 600_000],
    ["resets_in_seconds=45", 45_000],
  ])("reads the reset time from %j", (message, delta) => {
    expect(resetTime(message, at1403)).toBe(at1403 + delta);
  });

  it("reads absolute reset times and ignores ones in the past", () => {
    const future = at1403 + 3_600_000;
    expect(resetTime(`limit resets at ${Math.floor(future / 1000)}`, at1403)).toBe(Math.floor(future / 1000) * 1000);
    expect(resetTime(`resets in ${future}`, at1403)).toBe(future);
    const iso = new Date(future).toISOString();
    expect(resetTime(`usage limit, resets at ${iso}.`, at1403)).toBe(future);
    expect(resetTime(`resets at ${Math.floor((at1403 - 1000) / 1000)}`, at1403)).toBeUndefined();
  });

  it.each([
    [401, "token expired", "Login expirado ou chave inválida: entre de novo em Contas\ntoken expired"],
    [401, "billing problem", "Créditos da chave de API esgotados\nbilling problem"],
    [529, "Overloaded", "Provedor sobrecarregado; tente de novo em instantes\nOverloaded"],
    [429, "slow down", "Limite de uso do provedor atingido\nslow down"],
    [500, "boom", "boom"],
  ])("status %s %j reads %j", (status, message, text) => {
    expect(classifyError(message, status, at1403).text).toBe(text);
  });

  it("keeps one copy of repeated lines and cuts the detail at 300 characters", () => {
    expect(errorDetail("500 Upstream failed (type=server_error)\nupstream failed\nOther line")).toBe("500 Upstream failed (type=server_error)\nOther line");
    expect(errorDetail("x".repeat(400))).toBe(`${"x".repeat(300)}…`);
  });

  it("avoids a second notice only until a user or assistant row", () => {
    let tab: TabState = addErrorNotice(emptyTab(), "overloaded", 529, at1403, false);
    expect(tab.items).toHaveLength(1);
    expect(tab.lastErrorKind).toBe("overloaded");
    tab = addErrorNotice(tab, "again", undefined, at1403, true);
    expect(tab.items).toHaveLength(1);
    expect(tab.lastError).toBe("again");
    tab = { ...tab, items: [...tab.items, { kind: "user", id: "u", at: 0, text: "oi" }] };
    tab = addErrorNotice(tab, "again", undefined, at1403, true);
    expect(tab.items).toHaveLength(3);
  });
});
