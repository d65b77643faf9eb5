// Entry of the main window: runs the start-up sequence, then the boot step.
// Nothing is shown until the boot step ends; its failure is shown instead.
// The views land here in later work.
import { render } from "preact";
import { useEffect } from "preact/hooks";
import { signal } from "@preact/signals";
import { isInApp } from "../platform/bridge";
import { getApp } from "../state/boot";
import { PAGE_TEXTS } from "./texts";

const app = getApp();
app.startPage();

const inApp = signal(isInApp());
const ready = signal(false);

function App() {
  useEffect(() => {
    app.initApp().then(
      () => {
        ready.value = true;
      },
      () => {},
    );
  }, []);
  const failed = app.store.bootError.value;
  if (failed) return <main class="kestrun-main" data-window="main"><p role="alert">{failed}</p></main>;
  if (!ready.value) return null;
  return (
    <main class="kestrun-main" data-window="main">
      <h1>{PAGE_TEXTS.appName}</h1>
      <p>{inApp.value ? PAGE_TEXTS.starting : PAGE_TEXTS.outsideApp}</p>
    </main>
  );
}

const root = document.getElementById("app");
if (root) render(<App />, root);
