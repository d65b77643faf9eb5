// Dictation texts the user reads.

export const VOICE_TEXTS = {
  busy: "O ditado já está em uso.",
  level: "Nível do microfone",
  dictating: "Ditando…",
  starting: "Preparando o ditado…",
} as const;
