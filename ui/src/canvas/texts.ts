// Texts of the canvas.
export const CANVAS_TEXTS = {
  unreadable: "Não foi possível ler o Canvas salvo desta conversa. O arquivo foi preservado e as mudanças daqui não serão salvas.",
} as const;
