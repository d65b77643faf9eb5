// Images pasted or dropped into the composer: only the formats the models
// read, each below a size limit; a refused file is told, never dropped silently.

import type { ImagePayload } from "../rpc/messages";
import { ENGINE_TEXTS as T } from "./texts";

export const IMAGE_TYPES = ["image/png", "image/jpeg", "image/webp", "image/gif"] as const;
export const IMAGE_MAX_BYTES = 5 * 1024 * 1024;

export interface ImageFile {
  name: string;
  type: string;
  size: number;
  arrayBuffer(): Promise<ArrayBuffer>;
}

/** Why a file cannot be attached; undefined when it can. */
export function imageRefusal(file: { name: string; type: string; size: number }): string | undefined {
  const name = file.name || T.pastedImage;
  if (!(IMAGE_TYPES as readonly string[]).includes(file.type)) return T.imageType(name);
  if (file.size > IMAGE_MAX_BYTES) return T.imageTooLarge(name, megabytes(file.size), megabytes(IMAGE_MAX_BYTES));
  return undefined;
}

/** A size in MB with one decimal, Brazilian style ("7,5"). */
export function megabytes(bytes: number): string {
  const mb = Math.ceil((bytes / (1024 * 1024)) * 10) / 10;
  return Number.isInteger(mb) ? String(mb) : mb.toFixed(1).replace(".", ",");
}

function base64(bytes: Uint8Array): string {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

/** Reads the files that can be attached; the others come back as their refusal texts. */
export async function readImages(files: readonly ImageFile[]): Promise<{ images: ImagePayload[]; refused: string[] }> {
  const images: ImagePayload[] = [];
  const refused: string[] = [];
  for (const f of files) {
    const why = imageRefusal(f);
    if (why) {
      refused.push(why);
      continue;
    }
    images.push({ type: "image", mimeType: f.type, data: base64(new Uint8Array(await f.arrayBuffer())) });
  }
  return { images, refused };
}
