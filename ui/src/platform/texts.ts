// User-facing texts of the platform layer.
export const PLATFORM_TEXTS = {
  notInApp: "Esta página só funciona dentro do aplicativo Kestrun.",
} as const;
