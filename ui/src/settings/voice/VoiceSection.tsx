// Voz: the speech models of dictation and reading aloud. Until its views
// land, the section says there is nothing to set here yet.

import type { JSX } from "preact";
import { EmptyState } from "../../design/components";
import { DictationIcon } from "../../design/icons";

export function VoiceSection(): JSX.Element {
  return <EmptyState icon={DictationIcon} title="Nenhum modelo de voz para configurar por aqui ainda." />;
}
