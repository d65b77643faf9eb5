// Contas: the accounts and logins of the agent. Until its views land, the
// section says there is nothing to set here yet.

import type { JSX } from "preact";
import { EmptyState } from "../../design/components";
import { InfoIcon } from "../../design/icons";

export function AccountsSection(): JSX.Element {
  return <EmptyState icon={InfoIcon} title="Nenhuma conta para configurar por aqui ainda." />;
}
