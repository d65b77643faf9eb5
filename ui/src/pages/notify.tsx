// Entry of the always-on-top notification window; its banners come later.
import { render } from "preact";
import { signal } from "@preact/signals";
import { PAGE_TEXTS } from "./texts";

const items = signal<unknown[]>([]);

function Notify() {
  return <section class="kestrun-notify" data-window="notify">{items.value.length === 0 ? PAGE_TEXTS.notifyEmpty : null}</section>;
}

const root = document.getElementById("notify");
if (root) render(<Notify />, root);
