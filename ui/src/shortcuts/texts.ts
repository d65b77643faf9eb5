// The keyboard shortcuts as the settings list them.
export const SHORTCUT_TEXTS = {
  section: "Atalhos de teclado",
  intro: "Funcionam em qualquer parte da janela. Dentro de um terminal, só a troca de abas vale; o resto das teclas é do shell.",
  keysColumn: "Teclas",
  actionColumn: "Ação",
  list: [
    ["Ctrl+T", "Nova conversa na pasta da conversa atual"],
    ["Ctrl+W", "Fechar a aba (pergunta antes se há edições não salvas)"],
    ["Ctrl+Tab", "Próxima aba"],
    ["Ctrl+Shift+Tab", "Aba anterior"],
    ["Ctrl+L", "Ir para a caixa de mensagem"],
    ["Ctrl+,", "Abrir ou fechar as configurações"],
    ["Ctrl+Shift+`", "Novo terminal na pasta da conversa"],
    ["F6", "No terminal: ir para a lista de terminais e voltar"],
    ["Ctrl+Shift+C / Ctrl+Shift+V", "No terminal: copiar e colar"],
    ["Esc", "Fechar a janela ou o diálogo aberto"],
    ["Ctrl+S", "No editor de arquivos: salvar o arquivo"],
    ["Ctrl+F", "No editor de arquivos: localizar e substituir"],
    ["Esc, depois Tab", "No editor de arquivos: sair do editor (Tab sozinho indenta a linha)"],
  ] as readonly (readonly [string, string])[],
} as const;
