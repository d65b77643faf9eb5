// The settings section of remote control: on/off and status, how phones reach
// the computer (mode and own relay), the tunnel, paired phones, files sent to
// phones, and the pairing dialog. Everything it does goes through the store.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useFocusTrap } from "../../design/focus-trap";
import type { Device, SharedFileEntry, TunnelState } from "../../platform/commands";
import { formatSize } from "../../setup/records";
import { useApp } from "../app-context";
import { relativeTime } from "../format";
import { Choice, Setting, Switch } from "../settings/sections/controls";
import { PairingDialog } from "./pairing-dialog";
import "./remote.css";
import type { RemoteStore } from "../../remote/store";
import { REMOTE_TEXTS as T } from "../../remote/texts";

export function tunnelLine(t: TunnelState | undefined): string[] {
  if (!t) return [];
  const lines: string[] = [];
  if (t.state === "up") lines.push(T.tunnel.up(t.host ?? ""));
  else lines.push(((T.tunnel as Record<string, unknown>)[t.state] as string | undefined) ?? t.state);
  if (t.expired) lines.push(T.tunnelExpired);
  else if (t.error && t.state !== "up" && t.state !== "off") lines.push(T.tunnelError(t.error));
  return lines;
}

export function RemoteSection(): JSX.Element {
  const store = useApp().remote.store;
  const now = Date.now;
  useEffect(() => {
    void store.load();
    // Leaving the section closes its pairing dialog, and closing cancels an open pairing.
    return () => void store.closePairing();
  }, [store]);
  const status = store.status.value;
  const mode = store.mode.value;
  const pairing = store.pairing.value;
  const busy = store.busy.value;
  return (
    <section class="settings-fields remote-section" data-remote="section" aria-label={T.section}>
      <Switch label={T.enable} checked={status?.enabled ?? false} disabled={busy || !status} onChange={(on) => void store.setEnabled(on)} name="remote-enabled" data={{ "data-remote": "enabled" }} />
      <StatusLine store={store} />
      {store.error.value && (
        <div class="toast toast-danger" role="alert" data-remote="error">
          {store.error.value}
        </div>
      )}
      <Setting label={T.mode} name="remote-mode">
        <div data-remote="mode">
          <Choice
            value={mode?.mode}
            options={
              [
                ["auto", T.modeAuto],
                ["lan", T.modeLan],
              ] as const
            }
            disabled={busy || !mode}
            label={T.mode}
            onChange={(m) => void store.chooseMode(m)}
          />
        </div>
      </Setting>
      {!mode?.ownServer &&
        tunnelLine(store.tunnel.value).map((line, i) => (
          <p key={i} class={i === 0 ? "" : "muted"} data-remote={i === 0 ? "tunnel" : "tunnel-note"}>
            {line}
          </p>
        ))}
      <RelayForm store={store} />
      {store.pairAgain.value.length > 0 && (
        <div class="toast toast-warning" role="status" data-remote="pair-again">
          {T.pairAgain([...store.pairAgain.value])}
        </div>
      )}
      <Devices store={store} devices={status?.devices ?? []} now={now} />
      <SharedFiles store={store} />
      {pairing && <PairingDialog pairing={pairing} now={now} onClose={() => void store.closePairing()} onAnswer={(allow) => void store.answerPairing(allow)} />}
    </section>
  );
}

function StatusLine({ store }: { store: RemoteStore }) {
  const s = store.status.value;
  if (!s) return null;
  let line: string;
  if (!s.enabled) line = T.off;
  else if (s.running) line = T.running(s.sessions);
  else line = T.notRunning;
  return (
    <div data-remote="status">
      <p>{line}</p>
      {s.error && <p class="muted">{T.startError(s.error)}</p>}
      <p class="muted">{T.hostName(s.hostName)}</p>
    </div>
  );
}

function RelayForm({ store }: { store: RemoteStore }) {
  const relay = store.relay.value;
  const [url, setUrl] = useState("");
  const [token, setToken] = useState("");
  const busy = store.busy.value;
  const save = async (e: Event) => {
    e.preventDefault();
    // The token leaves the field once used: it is not kept on the page.
    if (await store.saveRelay(url, token)) setToken("");
  };
  return (
    <form class="remote-relay" data-remote="relay" onSubmit={(e) => void save(e)}>
      <h3 class="settings-subhead">{T.relay}</h3>
      {relay?.configured && relay.url && <p data-remote="relay-url">{T.relayInUse(relay.url)}</p>}
      <label class="field">
        {T.relayUrl}
        <input class="input" type="url" name="relay-url" value={url} onInput={(e) => setUrl((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <label class="field">
        {T.relayToken}
        <input class="input" type="password" autocomplete="off" name="relay-token" value={token} onInput={(e) => setToken((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <div class="card-actions">
        <button type="submit" class="btn btn-primary" disabled={busy || !url.trim() || !token.trim()} data-remote="relay-save">
          {T.relaySave}
        </button>
        {relay?.configured && (
          <button type="button" class="btn" disabled={busy} data-remote="relay-clear" onClick={() => void store.clearRelay()}>
            {T.relayClear}
          </button>
        )}
      </div>
    </form>
  );
}

function Devices({ store, devices, now }: { store: RemoteStore; devices: Device[]; now: () => number }) {
  const [asking, setAsking] = useState<Device | undefined>(undefined);
  return (
    <div data-remote="devices">
      <h3 class="settings-subhead">{T.devices}</h3>
      {devices.length === 0 && <p class="muted">{T.noDevices}</p>}
      {devices.map((d) => (
        <div class="list-row" key={d.id} data-device={d.id}>
          <div class="list-row-main">
            <div class="list-row-title">{d.name}</div>
            <div class="list-row-meta">{d.lastSeen === null ? T.neverSeen : T.lastSeen(relativeTime(d.lastSeen * 1000, now()))}</div>
          </div>
          <button type="button" class="btn btn-sm btn-danger" data-remote="revoke" onClick={() => setAsking(d)}>
            {T.revoke}
          </button>
        </div>
      ))}
      {asking && (
        <ConfirmDialog
          name="revoke"
          message={T.revokeConfirm(asking.name)}
          yes={T.revoke}
          cancelName="revoke-cancel"
          onCancel={() => setAsking(undefined)}
          onYes={() => {
            setAsking(undefined);
            void store.revoke(asking.id);
          }}
        />
      )}
      <button type="button" class="btn btn-primary" data-remote="pair" disabled={store.busy.value} onClick={() => void store.beginPairing()}>
        {T.pair}
      </button>
    </div>
  );
}

function SharedFiles({ store }: { store: RemoteStore }) {
  const files = store.files.value;
  const usage = store.usage.value;
  const [clearing, setClearing] = useState(false);
  return (
    <div data-remote="files">
      <h3 class="settings-subhead">{T.files}</h3>
      {usage && (
        <p class="muted" data-remote="usage">
          {T.usage(usage.files, formatSize(usage.bytes))}
        </p>
      )}
      {files.length === 0 && <p class="muted">{T.noFiles}</p>}
      {files.map((f: SharedFileEntry) => (
        <div class="list-row" key={f.id} data-file={f.id}>
          <div class="list-row-main">
            <div class="list-row-title">{f.name}</div>
            <div class="list-row-meta">{formatSize(f.size)}</div>
          </div>
          <button type="button" class="btn btn-sm btn-ghost" data-remote="reveal" onClick={() => void store.revealFile(f.id)}>
            {T.reveal}
          </button>
          <button type="button" class="btn btn-sm btn-ghost" data-remote="remove" onClick={() => void store.removeFile(f.id)}>
            {T.remove}
          </button>
        </div>
      ))}
      {files.length > 0 && !clearing && (
        <button type="button" class="btn btn-danger" data-remote="clear" onClick={() => setClearing(true)}>
          {T.clear}
        </button>
      )}
      {clearing && (
        <ConfirmDialog
          name="clear"
          message={T.clearConfirm}
          yes={T.clear}
          onCancel={() => setClearing(false)}
          onYes={() => {
            setClearing(false);
            void store.clearFiles();
          }}
        />
      )}
    </div>
  );
}

/** A question before a step that cannot be undone: cancel, or the dangerous answer. */
function ConfirmDialog(props: { name: string; message: string; yes: string; cancelName?: string; onCancel: () => void; onYes: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box);
  return (
    <div ref={box} tabIndex={-1} class="dialog" role="alertdialog" aria-modal="true" aria-label={props.message} data-remote={`${props.name}-confirm`}>
      <p>{props.message}</p>
      <div class="dialog-actions">
        <button type="button" class="btn" data-remote={props.cancelName} onClick={props.onCancel}>
          {T.cancel}
        </button>
        <button type="button" class="btn btn-danger" data-remote={`${props.name}-yes`} onClick={props.onYes}>
          {props.yes}
        </button>
      </div>
    </div>
  );
}
