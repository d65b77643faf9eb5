// User-facing texts of the engine pool and the conversation tabs.
import { RPC_TEXTS } from "../rpc/texts";

export const ENGINE_TEXTS = {
  terminalCopy: "brel do terminal",
  continueCopy: "Continuar numa cópia no app",
  readOnly: (where: string) => `Esta conversa está aberta no ${where}. O app não abre o mesmo arquivo: use "Continuar numa cópia no app".`,
  moveFailed: (folder: string) => `Não foi possível abrir a pasta ${folder}`,
  closedBeforeReady: "A conversa foi fechada antes de o motor ficar pronto.",
  notConnected: RPC_TEXTS.notConnected,
  openRefused: RPC_TEXTS.openRefused,
  closed: "A conversa foi fechada.",
  agentMissing:
    'O brel não está instalado (ou não foi encontrado). Instale o brel, ou aponte KESTRUN_BREL_PATH para o programa, e clique em "Tentar de novo": sua mensagem continua na caixa de texto.',
  pastedImage: "imagem colada",
  imageType: (name: string) => `"${name}" não foi anexada: só imagens PNG, JPEG, WebP ou GIF.`,
  imageTooLarge: (name: string, size: string, limit: string) => `"${name}" não foi anexada: tem ${size} MB e o limite por imagem é ${limit} MB. Reduza a imagem e tente de novo.`,
  nothingToEdit: "Não há mensagem sua para editar nesta conversa.",
  openUrlFailed: (why: string) => `O navegador não abriu o endereço: ${why}`,
} as const;
