// Entry of the main window. The views land here in later work; for now the
// shell shows whether it runs inside the application.
import { render } from "preact";
import { signal } from "@preact/signals";
import { isInApp } from "../platform/bridge";
import { PAGE_TEXTS } from "./texts";

const inApp = signal(isInApp());

function App() {
  return (
    <main class="kestrun-main" data-window="main">
      <h1>{PAGE_TEXTS.appName}</h1>
      <p>{inApp.value ? PAGE_TEXTS.starting : PAGE_TEXTS.outsideApp}</p>
    </main>
  );
}

const root = document.getElementById("app");
if (root) render(<App />, root);
