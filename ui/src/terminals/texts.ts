// Texts the terminal entries show.
export const TERMINAL_TEXTS = {
  shellTitle: "terminal",
  bashTitle: "bash",
  desktopOnly: "Terminais interativos só existem no app desktop.",
  noInput: "Este terminal não aceita entrada.",
  outputDiscarded: "[saída anterior descartada pelo motor]",
  pane: "Terminais",
  togglePane: "Mostrar ou ocultar os terminais",
  newShell: "Novo terminal (Ctrl+Shift+`)",
  stopNamed: (title: string) => `Parar ${title}`,
  closeNamed: (title: string) => `Fechar ${title}`,
  list: "Terminais desta conversa",
  /** Who a listed entry belongs to, by where it came from. */
  openedByUser: "aberto por você",
  agentCall: "comando do agente",
  agentJob: "em segundo plano",
  empty: "Nenhum terminal nesta conversa.",
  emptyHint: "Abra um shell na pasta da conversa; os comandos do agente também aparecem aqui.",
  status: { running: "em execução", done: "concluído", failed: "falhou", killed: "parado" },
  /** A call the user refused, in place of "falhou". */
  refused: "negado",
  exitCode: (code: number) => `código ${code}`,
  owner: (name: string) => `de ${name}`,
  /** Before a close that would end commands still running in shells. */
  stillRunning: (commands: string[]) =>
    commands.length === 1
      ? `Um terminal ainda executa “${commands[0]}”. Fechar assim mesmo e encerrar o comando?`
      : `${commands.length} terminais ainda executam comandos: ${commands.map((c) => `“${c}”`).join(", ")}. Fechar assim mesmo e encerrá-los?`,
  keepRunning: "Continuar executando",
  endAndClose: "Encerrar e fechar",
} as const;
