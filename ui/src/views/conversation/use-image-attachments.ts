// The images attached to the composer's message: chosen, pasted or dropped,
// read as payloads, with the files refused told apart.

import { useState } from "preact/hooks";
import { readImages, type ImageFile } from "../../engine/images";
import type { ImagePayload } from "../../rpc/messages";

export interface ImageAttachments {
  images: ImagePayload[];
  refused: string[];
  remove(index: number): void;
  /** Empties both lists once the message goes out. */
  clear(): void;
  /** Puts back a message's images that could not go out, unless others were attached since. */
  restore(images: ImagePayload[]): void;
  onPaste(e: ClipboardEvent): void;
  onDrop(e: DragEvent): void;
  onChosen(input: HTMLInputElement): void;
}

export function useImageAttachments(): ImageAttachments {
  const [images, setImages] = useState<ImagePayload[]>([]);
  const [refused, setRefused] = useState<string[]>([]);
  const attach = async (files: ImageFile[]) => {
    if (files.length === 0) return;
    const read = await readImages(files);
    if (read.images.length) setImages((cur) => [...cur, ...read.images]);
    setRefused(read.refused);
  };
  // Pasted or dropped files are ours; anything else (text) is left to the box.
  const take = (e: Event, list: FileList | null | undefined) => {
    const files = Array.from(list ?? []);
    if (files.length === 0) return;
    e.preventDefault();
    void attach(files);
  };
  return {
    images,
    refused,
    remove: (index) => setImages((cur) => cur.filter((_, j) => j !== index)),
    clear: () => {
      setImages([]);
      setRefused([]);
    },
    restore: (imgs) => {
      if (imgs.length) setImages((current) => (current.length ? current : imgs));
    },
    onPaste: (e) => take(e, e.clipboardData?.files),
    onDrop: (e) => take(e, e.dataTransfer?.files),
    onChosen: (input) => {
      const files = Array.from(input.files ?? []);
      input.value = "";
      void attach(files);
    },
  };
}
