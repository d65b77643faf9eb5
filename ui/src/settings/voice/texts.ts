// User-facing texts of the voice section.
import { RPC_TEXTS } from "../../rpc/texts";

export const VOICE_SECTION_TEXTS = {
  title: "Voz",
  intro: "Modelos de fala que rodam neste computador: um para o ditado e um para ler respostas em voz alta.",
  stt: "Ditado (fala para texto)",
  tts: "Leitura em voz alta (texto para fala)",
  loading: "Lendo o catálogo de voz…",
  loadFailed: (error: string) => `Não foi possível ler o catálogo de voz: ${error}`,
  badCatalogue: RPC_TEXTS.speechCatalogue,
  empty: "Nenhum modelo neste catálogo.",
  reload: "Recarregar",
  download: "Baixar",
  cancel: "Cancelar",
  remove: "Remover",
  select: "Usar",
  selected: "Em uso",
  preview: "Ouvir",
  voice: "Voz",
  installed: "Baixado",
  downloading: "Baixando",
  failed: (error: string) => `Falhou: ${error}`,
  phase: {
    runtime: "ambiente de execução",
    torch: "biblioteca de inferência",
    packages: "pacotes",
    weights: "pesos do modelo",
  } as Record<string, string>,
  step: (label: string, index: number, count: number) => (count > 1 ? `${label} (etapa ${index} de ${count})` : label),
  bytes: (loaded: string, total: string | undefined, rate: string | undefined) => `${loaded}${total ? ` de ${total}` : ""}${rate ? ` · ${rate}/s` : ""}`,
  previewText: "Olá! Esta é a minha voz.",
} as const;
