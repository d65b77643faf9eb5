// Dictated text into a tab's composer: what was typed stays, the dictated
// text follows it, and each transcript replaces the previous one.

import { useEffect, useRef } from "preact/hooks";
import type { DictationEngine } from "./dictation";

/** Joins the typed text and the dictated one with one blank between them. */
export function joinDictated(typed: string, dictated: string): string {
  if (!typed) return dictated;
  if (!dictated) return typed;
  return /\s$/.test(typed) ? typed + dictated : `${typed} ${dictated}`;
}

export function useComposerDictation(engine: Pick<DictationEngine, "onText" | "onPhase"> | undefined, tabId: string, text: string, setText: (text: string) => void): void {
  const current = useRef(text);
  current.current = text;
  const typed = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (!engine) return undefined;
    const mine = (t: { kind: string; tabId?: string }) => t.kind === "composer" && t.tabId === tabId;
    const offPhase = engine.onPhase((p) => {
      if (!mine(p.target)) return;
      if (p.phase === "idle") typed.current = undefined;
      else typed.current ??= current.current;
    });
    const offText = engine.onText((t) => {
      if (!mine(t.target)) return;
      setText(joinDictated(typed.current ?? current.current, t.text));
    });
    return () => {
      offPhase();
      offText();
    };
  }, [engine, tabId]);
}
