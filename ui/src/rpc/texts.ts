// User-facing and protocol texts of the agent RPC client. The rpc_chunk texts
// are protocol words (English) and reach the user inside "Transporte RPC: …".
export const RPC_TEXTS = {
  unknownError: "erro desconhecido",
  notReady: (seconds: number) => `brel não respondeu em ${seconds}s`,
  exited: (code: number | null) => `brel encerrou (código ${code ?? "?"})`,
  stdoutNotJson: (head: string) => `stdout não-JSON: ${head}`,
  listenerFailed: (type: string, message: string) => `falha ao aplicar ${type}: ${message}`,
  chunkInterrupted: (id: string, type: string) => `rpc_chunk sequence ${id} interrupted by ${type}`,
  chunkInvalid: (key: string) => `rpc_chunk: invalid ${key}`,
  chunkTooLarge: (len: number, limit: number) => `rpc_chunk: byteLength ${len} exceeds limit ${limit}`,
  chunkBadStart: (id: string, index: number) => `rpc_chunk: sequence ${id} started at index ${index}`,
  chunkInterleaved: (id: string, current: string) => `rpc_chunk: ${id} interleaved with ${current}`,
  chunkChanged: (id: string) => `rpc_chunk: ${id} count/byteLength changed mid-sequence`,
  chunkIndex: (id: string, expected: number, got: number) => `rpc_chunk: ${id} expected index ${expected}, got ${got}`,
  chunkBase64: (id: string, index: number) => `rpc_chunk: ${id}[${index}] is not valid base64`,
  chunkOverflow: (id: string) => `rpc_chunk: ${id} exceeds declared byteLength`,
  chunkShort: (id: string, got: number, declared: number) => `rpc_chunk: ${id} received ${got} bytes, declared ${declared}`,
  chunkUtf8: (id: string) => `rpc_chunk: ${id} is not valid UTF-8`,
  chunkJson: (id: string) => `rpc_chunk: ${id} is not valid JSON`,
  chunkNotFrame: (id: string) => `rpc_chunk: ${id} did not decode to a frame object`,
  // dialogs
  answersIn: (clock: string) => `responde em ${clock}`,
  timeRunningOut: " — O tempo está terminando: se ninguém responder, a opção recomendada é enviada.",
  engineGone: "O motor desta conversa foi encerrado: este pedido não pode mais ser respondido.",
  openingUrl: (url: string) => `Abrindo no navegador: ${url}`,
  // catalogue failures shown where the user acted
  notConnected: "Esta conversa não está conectada ao brel.",
  openRefused: "O brel recusou abrir esta conversa.",
  speechCatalogue: "O motor respondeu um catálogo de voz que o app não reconhece.",
  loginEngineGone: "O motor foi encerrado durante o login. Tente de novo.",
} as const;
