// User-facing texts of the two page shells.
export const PAGE_TEXTS = {
  appName: "Kestrun",
  starting: "Iniciando…",
  outsideApp: "Abra o Kestrun para usar esta interface.",
  notifyEmpty: "Nenhuma notificação.",
} as const;
