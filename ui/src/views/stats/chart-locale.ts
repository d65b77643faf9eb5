// WebKit gives the page the process locale as its language; under LANG=C (or
// POSIX) that is "C", which Intl refuses, and the chart library builds its
// number format from it when it loads. The interface writes Brazilian
// Portuguese, so the page's language falls back to that. Imported before the
// chart library.

function validTag(tag: string): boolean {
  try {
    new Intl.NumberFormat(tag);
    return true;
  } catch {
    return false;
  }
}

if (typeof navigator !== "undefined" && !validTag(navigator.language)) {
  Object.defineProperty(navigator, "language", { value: "pt-BR", configurable: true });
}
