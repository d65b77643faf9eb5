// Images of conversation rows for phones: the bytes as they are when they fit,
// else drawn on white at the smaller size and sent as JPEG at quality 0.85.

export interface DecodedImage {
  width: number;
  height: number;
}

/** Decoding and re-encoding; the page's canvas by default, a double in tests. */
export interface ImageCodec<I extends DecodedImage = DecodedImage> {
  decode(bytes: Uint8Array, mimeType: string): Promise<I>;
  /** The image drawn on a white background at this size, as JPEG bytes. */
  jpeg(image: I, width: number, height: number, quality: number): Promise<Uint8Array>;
}

export const JPEG_QUALITY = 0.85;

export function scaledSize(width: number, height: number, max: number): { width: number; height: number } {
  const scale = Math.min(1, max / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export function bytesToBase64(bytes: Uint8Array): string {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

export async function scaleImage(codec: ImageCodec, bytes: Uint8Array, mimeType: string, max: number): Promise<{ mimeType: string; data: string }> {
  const image = await codec.decode(bytes, mimeType);
  const size = scaledSize(image.width, image.height, max);
  if (size.width === image.width && size.height === image.height) return { mimeType, data: bytesToBase64(bytes) };
  const jpeg = await codec.jpeg(image, size.width, size.height, JPEG_QUALITY);
  return { mimeType: "image/jpeg", data: bytesToBase64(jpeg) };
}

type Bitmap = DecodedImage & { bitmap: ImageBitmap };

export const canvasCodec: ImageCodec<Bitmap> = {
  async decode(bytes, mimeType) {
    const bitmap = await createImageBitmap(new Blob([bytes as BlobPart], { type: mimeType }));
    return { bitmap, width: bitmap.width, height: bitmap.height };
  },
  async jpeg(image, width, height, quality) {
    const canvas = new OffscreenCanvas(width, height);
    const ctx = canvas.getContext("2d");
    if (!ctx) throw new Error("canvas unavailable");
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(0, 0, width, height);
    ctx.drawImage(image.bitmap, 0, 0, width, height);
    const blob = await canvas.convertToBlob({ type: "image/jpeg", quality });
    return new Uint8Array(await blob.arrayBuffer());
  },
};
