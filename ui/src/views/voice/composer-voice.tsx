// Dictation in a tab's composer: the text goes into the box, the level bar
// shows while this tab dictates, and a refusal is told here.

import { useApp } from "../app-context";
import { useComposerDictation } from "../../voice/composer";
import { DictationNotice, LevelBar } from "./level-bar";

export function ComposerVoice({ tabId, text, setText }: { tabId: string; text: string; setText: (text: string) => void }) {
  const app = useApp();
  const voice = app.voice;
  useComposerDictation(voice.engine, tabId, text, setText);
  const target = voice.engine.target.value;
  const phase = app.store.dictation.value.phase;
  const notice = voice.keys.notice.value;
  if (target?.kind === "composer" && target.tabId === tabId && phase !== "idle") return <LevelBar level={voice.meter.level} phase={phase} />;
  return notice ? <DictationNotice text={notice} /> : null;
}
