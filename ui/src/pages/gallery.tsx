// Entry of the gallery page, reached only at "index.html?gallery": the
// design system's primitives in both schemes.
import { render } from "preact";
import { Gallery } from "../views/gallery/gallery-view";

export function showGallery(): void {
  document.documentElement.setAttribute("data-gallery", "");
  const mount = document.getElementById("app");
  if (!mount) return;
  render(<Gallery />, mount);
}
