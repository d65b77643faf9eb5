// Texts the terminal entries show.
export const TERMINAL_TEXTS = {
  shellTitle: "terminal",
  bashTitle: "bash",
  desktopOnly: "Terminais interativos só existem no app desktop.",
  noInput: "Este terminal não aceita entrada.",
  outputDiscarded: "[saída anterior descartada pelo motor]",
} as const;
