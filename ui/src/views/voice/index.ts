// The dictation views: the level bar beside the composer.
export { DictationNotice, LevelBar } from "./level-bar";
export { ComposerVoice } from "./composer-voice";
