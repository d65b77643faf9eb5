// The voice section's store; the application object makes one.
import type { SettingsHost } from "../host";
import { Speech } from "./speech";

export function makeSpeech(app: Pick<SettingsHost, "control" | "log">): Speech {
  return new Speech({ control: app.control, log: app.log });
}

export { Speech, readCatalogue, describeProgress, progressKey, type SpeechCatalogue, type SpeechModel, type SpeechProgress } from "./speech";
export { VOICE_SECTION_TEXTS } from "./texts";
