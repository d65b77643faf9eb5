// Remote control's desktop state for the settings section and the pairing
// dialog: status, mode, own relay, tunnel, devices, shared files and the
// pairing in progress. Every native call goes through here.

import { signal } from "@preact/signals";
import type {
  ArgsOf,
  CommandName,
  Device,
  PairBegin,
  PairConfirm,
  RemoteModeReply,
  RemoteRelayReply,
  RemoteStatus,
  ResultOf,
  SharedFileEntry,
  SharedFilesUsage,
  TunnelState,
} from "../platform/commands";
import { errorText } from "../platform/errors";
import type { UiLogger } from "../log/logger";

export type RemoteCall = <K extends CommandName>(name: K, args: ArgsOf<K>) => Promise<ResultOf<K>>;

export interface Pairing {
  begin: PairBegin;
  /** When the reply arrived (the countdown runs from here). */
  at: number;
  confirm?: PairConfirm;
  outcome?: string;
}

export class RemoteStore {
  readonly status = signal<RemoteStatus | undefined>(undefined);
  readonly mode = signal<RemoteModeReply | undefined>(undefined);
  readonly relay = signal<RemoteRelayReply | undefined>(undefined);
  readonly tunnel = signal<TunnelState | undefined>(undefined);
  readonly files = signal<readonly SharedFileEntry[]>([]);
  readonly usage = signal<SharedFilesUsage | undefined>(undefined);
  readonly pairAgain = signal<readonly string[]>([]);
  /** The text of the last failed action. */
  readonly error = signal<string | undefined>(undefined);
  readonly busy = signal(false);
  readonly pairing = signal<Pairing | undefined>(undefined);

  constructor(
    private readonly call: RemoteCall,
    private readonly log: UiLogger,
    private readonly now: () => number = () => Date.now(),
    /** Told after the desktop removes shared files (phones are told too). */
    private readonly filesChanged: () => void = () => {},
  ) {}

  async load(): Promise<void> {
    await Promise.all([
      this.run(async () => this.setStatus(await this.call("remote_status", {}))),
      this.run(async () => this.setMode(await this.call("remote_mode_get", {}))),
      this.run(async () => {
        this.relay.value = await this.call("remote_relay_get", {});
      }),
      this.loadFiles(),
    ]);
  }

  async loadFiles(): Promise<void> {
    await this.run(async () => {
      const [files, usage] = await Promise.all([this.call("shared_files_list", {}), this.call("shared_files_usage", {})]);
      this.files.value = files;
      this.usage.value = usage;
    });
  }

  setEnabled(enabled: boolean): Promise<boolean> {
    return this.run(async () => this.setStatus(await this.call("remote_enable", { enabled })));
  }

  chooseMode(mode: "auto" | "lan"): Promise<boolean> {
    return this.run(async () => {
      const reply = await this.call("remote_mode_set", { mode });
      this.setMode(reply.view);
      this.setStatus(reply.status);
      this.pairAgain.value = reply.pairAgain;
    });
  }

  saveRelay(url: string, token: string): Promise<boolean> {
    return this.run(async () => {
      const reply = await this.call("remote_relay_set", { url, token });
      this.relay.value = reply.relay;
      this.setStatus(reply.status);
      this.pairAgain.value = reply.pairAgain;
      await this.refreshMode();
    });
  }

  clearRelay(): Promise<boolean> {
    return this.run(async () => {
      const reply = await this.call("remote_relay_clear", {});
      this.relay.value = reply.relay;
      this.setStatus(reply.status);
      this.pairAgain.value = reply.pairAgain;
      await this.refreshMode();
    });
  }

  revoke(deviceId: string): Promise<boolean> {
    return this.run(async () => this.setStatus(await this.call("remote_revoke", { deviceId })));
  }

  removeFile(id: string): Promise<boolean> {
    return this.run(async () => {
      await this.call("shared_file_remove", { id });
      this.filesChanged();
      await this.loadFiles();
    });
  }

  revealFile(id: string): Promise<boolean> {
    return this.run(async () => void (await this.call("shared_file_reveal", { id })));
  }

  clearFiles(): Promise<boolean> {
    return this.run(async () => {
      this.usage.value = await this.call("shared_files_clear", {});
      this.filesChanged();
      this.files.value = await this.call("shared_files_list", {});
    });
  }

  // ---- pairing ----

  beginPairing(): Promise<boolean> {
    return this.run(async () => {
      const begin = await this.call("remote_pair_begin", {});
      this.pairing.value = { begin, at: this.now() };
      // A pairing turns remote control on.
      await this.call("remote_status", {}).then(
        (s) => this.setStatus(s),
        () => {},
      );
    });
  }

  /** Closing the dialog cancels a pairing that has not ended. */
  async closePairing(): Promise<void> {
    const p = this.pairing.peek();
    this.pairing.value = undefined;
    if (p && p.outcome === undefined) await this.run(async () => void (await this.call("remote_pair_cancel", {})));
  }

  async answerPairing(allow: boolean): Promise<void> {
    const p = this.pairing.peek();
    const confirm = p?.confirm;
    if (!p || !confirm) return;
    this.pairing.value = { ...p, confirm: undefined };
    await this.run(async () => void (await this.call("remote_pair_answer", { id: confirm.id, allow })));
  }

  // ---- events ----

  pairConfirm(c: PairConfirm): void {
    const p = this.pairing.peek();
    if (p) this.pairing.value = { ...p, confirm: c };
    else {
      // No dialog open (it was closed meanwhile): refuse rather than leave the phone waiting.
      void this.run(async () => void (await this.call("remote_pair_answer", { id: c.id, allow: false })));
    }
  }

  pairingEnded(outcome: string): void {
    const p = this.pairing.peek();
    if (p) this.pairing.value = { ...p, confirm: undefined, outcome };
  }

  devices(list: Device[]): void {
    const s = this.status.peek();
    if (s) this.status.value = { ...s, devices: list };
  }

  /** The live connections changed: the status line counts them. */
  sessionsChanged(list: readonly number[]): void {
    const s = this.status.peek();
    if (s && s.sessions !== list.length) this.status.value = { ...s, sessions: list.length };
  }

  tunnelChanged(state: TunnelState): void {
    this.tunnel.value = state;
    const m = this.mode.peek();
    if (m) this.mode.value = { ...m, tunnel: state };
  }

  // ----

  private setStatus(s: RemoteStatus): void {
    this.status.value = s;
  }

  private setMode(m: RemoteModeReply): void {
    this.mode.value = m;
    this.tunnel.value = m.tunnel;
  }

  private async refreshMode(): Promise<void> {
    await this.call("remote_mode_get", {}).then(
      (m) => this.setMode(m),
      () => {},
    );
  }

  private async run(work: () => Promise<void>): Promise<boolean> {
    this.busy.value = true;
    try {
      await work();
      this.error.value = undefined;
      return true;
    } catch (err) {
      const text = errorText(err);
      this.error.value = text;
      this.log.warn("remote", "remote.settings.failed", { error: text });
      return false;
    } finally {
      this.busy.value = false;
    }
  }
}
