// A canvas drawn sharp on any screen: its backing store at the screen's
// pixel ratio, its drawing in CSS pixels.

/** Sizes the canvas to `width`×`height` CSS pixels (only when that changed) and returns its context scaled to them. */
export function fitCanvas(el: HTMLCanvasElement, width: number, height: number): CanvasRenderingContext2D | null {
  const ratio = window.devicePixelRatio || 1;
  if (el.width !== Math.round(width * ratio) || el.height !== Math.round(height * ratio)) {
    el.width = Math.round(width * ratio);
    el.height = Math.round(height * ratio);
    el.style.width = `${width}px`;
    el.style.height = `${height}px`;
  }
  const g = el.getContext("2d");
  if (!g) return null;
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  return g;
}
