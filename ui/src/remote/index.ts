// Remote control in the interface: the phone API answering requests, the
// pushes to phones, and the settings store. `connectRemote` plugs it into the
// application's remote handlers.

import { call, type ArgsOf, type CommandName, type ResultOf } from "../platform/commands";
import type { RemoteHost } from "./host";
import { RequestEnvelope } from "./envelope";
import { canvasCodec, type ImageCodec } from "./images";
import { PhoneApi, type NativeCall } from "./methods";
import { RemoteStore } from "./store";
import { PhoneWatches } from "./watches";

export { RemoteStore } from "./store";
export { PhoneApi } from "./methods";
export { PhoneWatches } from "./watches";

export interface RemoteControl {
  api: PhoneApi;
  watches: PhoneWatches;
  envelope: RequestEnvelope;
  store: RemoteStore;
  dispose(): void;
}

export interface RemoteOptions {
  call?: NativeCall;
  codec?: ImageCodec;
  now?: () => number;
  modelsWaitMs?: number;
}

const nativeCall: NativeCall = <K extends CommandName>(name: K, args: ArgsOf<K>) => (call as (n: string, a: unknown) => Promise<ResultOf<K>>)(name, args);

export function connectRemote(app: RemoteHost, opts: RemoteOptions = {}): RemoteControl {
  const run = opts.call ?? nativeCall;
  const now = opts.now ?? (() => Date.now());
  const holder: { api?: PhoneApi } = {};
  const counts = { pushes: 0 };
  const watches = new PhoneWatches({
    app,
    now,
    emit: (session, event, data) => {
      counts.pushes++;
      return run("remote_emit", { session, event, data: data as never });
    },
    tabsValue: () => holder.api!.tabsValue(),
    settingsValue: () => holder.api!.settings(),
  });
  const deps: ConstructorParameters<typeof PhoneApi>[0] = { app, call: run, codec: opts.codec ?? canvasCodec, watches };
  if (opts.modelsWaitMs !== undefined) deps.modelsWaitMs = opts.modelsWaitMs;
  const api = (holder.api = new PhoneApi(deps));
  const envelope = new RequestEnvelope(api, run, app.log);
  const store = new RemoteStore(run, app.log, now, () => watches.filesChanged());
  if (typeof window !== "undefined" && typeof navigator !== "undefined" && navigator.webdriver) {
    // For the benchmark: one phone session watching the shown tab, as conversation.get would set it.
    (window as { __kestrunPhone?: unknown }).__kestrunPhone = {
      watchActive() {
        const tab = app.store.activeId.peek();
        watches.setSessions([1]);
        if (tab) watches.watchTab(1, tab);
        return tab;
      },
      counts,
    };
  }
  const off = [
    app.onRemote("remote:request", (req) => void envelope.handle(req)),
    app.onRemote("remote:sessions", (list) => {
      const live = Array.isArray(list) ? list : [];
      watches.setSessions(live);
      store.sessionsChanged(live);
    }),
    app.onRemote("remote:pair-confirm", (c) => store.pairConfirm(c)),
    app.onRemote("remote:pairing-ended", (e) => store.pairingEnded(e.outcome)),
    app.onRemote("remote:devices", (list) => store.devices(list)),
    app.onRemote("remote:tunnel", (t) => store.tunnelChanged(t)),
  ];
  return {
    api,
    watches,
    envelope,
    store,
    dispose() {
      for (const o of off) o();
      watches.dispose();
      api.dispose();
    },
  };
}
