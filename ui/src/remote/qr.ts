// The QR code of a pairing as SVG path data: one unit per module, inside a
// quiet zone of four light modules on every side.

export const QUIET_ZONE = 4;

/** The side of the drawing in modules, quiet zone included. */
export function qrSide(size: number): number {
  return size + 2 * QUIET_ZONE;
}

/** A path with one 1×1 square per dark module; an empty text when the modules do not fill the size. */
export function qrPath(modules: string, size: number): string {
  if (!Number.isInteger(size) || size <= 0 || modules.length !== size * size || /[^01]/.test(modules)) return "";
  let d = "";
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      if (modules.charCodeAt(y * size + x) === 49) d += `M${x + QUIET_ZONE} ${y + QUIET_ZONE}h1v1h-1z`;
    }
  }
  return d;
}

/** "m:ss" of what is left of a pairing's window. */
export function countdown(expiresInMs: number, startedAt: number, now: number): { clock: string; left: number } {
  const left = Math.max(0, startedAt + expiresInMs - now);
  const secs = Math.ceil(left / 1000);
  return { clock: `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, "0")}`, left };
}
