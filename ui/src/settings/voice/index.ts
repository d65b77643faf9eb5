// The voice section's store, one per application object.
import type { App } from "../../state/boot";
import { Speech } from "./speech";

const made = new WeakMap<App, Speech>();

export function speechOf(app: App): Speech {
  let s = made.get(app);
  if (!s) {
    s = new Speech({ control: app.control, log: app.log });
    made.set(app, s);
  }
  return s;
}

export { Speech, readCatalogue, describeProgress, progressKey, type SpeechCatalogue, type SpeechModel, type SpeechProgress } from "./speech";
export { VOICE_SECTION_TEXTS } from "./texts";
