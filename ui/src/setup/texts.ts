// User-facing texts of the first-run wizard.
import { ENGINE_TEXTS } from "../engine/texts";

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export const SETUP_TEXTS = {
  terminalCopy: ENGINE_TEXTS.terminalCopy,
  title: "Bem-vindo ao Kestrun",
  found: `Encontramos o ${ENGINE_TEXTS.terminalCopy} neste computador.`,
  folder: "Pasta",
  program: "Programa",
  programUnknown: "não encontrado no PATH",
  intro: "Escolha o que trazer para o app. Nada é apagado da pasta de origem.",
  scanning: "Procurando conversas, servidores MCP e arquivos…",
  scanFailed: (error: string) => `Não foi possível ler a pasta: ${error}`,
  retry: "Tentar de novo",
  chats: "Conversas",
  mcps: "Servidores MCP",
  files: "Arquivos",
  selectAll: "Selecionar tudo",
  selected: (n: number, total: number, size?: string) => `${n} de ${total} selecionados${size ? ` · ${size}` : ""}`,
  emptyList: "Nada encontrado.",
  imported: "já importada",
  exists: "já existe no app",
  disabled: "desativado",
  subagents: (n: number) => plural(n, "subagente", "subagentes"),
  untitled: "Sem título",
  importButton: (n: number) => (n === 0 ? "Importar" : `Importar ${plural(n, "item", "itens")}`),
  importing: "Importando…",
  skip: "Pular",
  finish: "Concluir",
  finishing: "Abrindo…",
  importFailed: (error: string) => `A importação falhou: ${error}`,
  resultTitle: "Importação concluída",
  failuresTitle: "Não foram importados",
  kinds: {
    instructions: "instruções",
    models: "lista de modelos",
    skill: "skill",
    agent: "agente",
    tool: "ferramenta",
    model: "modelo",
    plugin: "plugin",
  } as Record<string, string>,
  // The summary stored with the end of setup.
  summary: (chats: number, mcps: number, files: number, failed: number) =>
    `Importado do ${ENGINE_TEXTS.terminalCopy}: ${plural(chats, "conversa", "conversas")}, ${plural(mcps, "servidor MCP", "servidores MCP")}, ${plural(files, "arquivo", "arquivos")}` +
    (failed > 0 ? `; ${plural(failed, "falha", "falhas")}.` : "."),
  skipSummary: `Importação do ${ENGINE_TEXTS.terminalCopy} pulada: nada importado.`,
  nothingChosen: `Nada escolhido para importar do ${ENGINE_TEXTS.terminalCopy}.`,
} as const;
