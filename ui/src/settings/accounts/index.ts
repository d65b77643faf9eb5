// The accounts section's store; the application object makes one.
import type { SettingsHost } from "../host";
import { openUrl } from "../../platform/opener";
import { broadcast } from "../engines";
import { Accounts } from "./accounts";

function pageStorage() {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export function makeAccounts(app: SettingsHost): Accounts {
  return new Accounts({
    control: app.control,
    refreshEngines: (providerId) => broadcast(app, "auth_refresh", { providerId }),
    openUrl,
    storage: pageStorage(),
    log: app.log,
  });
}

export { Accounts, scrub, type LoginState } from "./accounts";
export { readCatalog, readChecks, readStatus, type Provider, type Vendor } from "./catalog";
export { ACCOUNTS_TEXTS } from "./texts";
