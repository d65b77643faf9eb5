// The accounts section's store, one per application object.
import type { App } from "../../state/boot";
import { openUrl } from "../../platform/opener";
import { broadcast } from "../engines";
import { Accounts } from "./accounts";

const made = new WeakMap<App, Accounts>();

function pageStorage() {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export function accountsOf(app: App): Accounts {
  let a = made.get(app);
  if (!a) {
    a = new Accounts({
      control: app.control,
      refreshEngines: (providerId) => broadcast(app, "auth_refresh", { providerId }),
      openUrl,
      storage: pageStorage(),
      log: app.log,
    });
    made.set(app, a);
  }
  return a;
}

export { Accounts, scrub, type LoginState } from "./accounts";
export { readCatalog, readChecks, readStatus, type Provider, type Vendor } from "./catalog";
export { ACCOUNTS_TEXTS } from "./texts";
