// Texts of the canvas.
export const CANVAS_TEXTS = {
  unreadable: "Não foi possível ler o Canvas salvo desta conversa. O arquivo foi preservado e as mudanças daqui não serão salvas.",
  toggle: "Mostrar o Canvas da conversa",
  board: "Canvas da conversa",
  chat: "Conversa",
  back: "Voltar à conversa",
  pin: "Fixar",
  collapse: "Recolher ou expandir",
  rows: (n: number) => `${n} ${n === 1 ? "item" : "itens"}`,
  memoryOnly: "Esta conversa ainda não tem arquivo de sessão: o Canvas fica só na memória.",
} as const;
