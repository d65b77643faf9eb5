// Events the native side emits to a window, with their payloads.

import { listen, once, type UnlistenFn } from "./bridge";
import type { Device, Json, NotificationItem, NotifySnapshot, PairConfirm, PairingEnded, TunnelState, UpdateState } from "./commands";

export interface RemoteRequest {
  id: number;
  session: number;
  device: Device;
  method: string;
  params: Json;
}

export interface EventCatalogue {
  "remote:request": RemoteRequest;
  "remote:pair-confirm": PairConfirm;
  "remote:pairing-ended": PairingEnded;
  "remote:devices": Device[];
  /** The live phone sessions, ascending; [] when none. */
  "remote:sessions": number[];
  "remote:tunnel": TunnelState;
  "voice:level": { level: number };
  "notify-open": Json;
  "notify-action": { item: NotificationItem; action: string };
  "notify-command": { item: NotificationItem; command: Json };
  "notify-feedback": Json;
  "notify-changed": NotifySnapshot;
  "update:state": UpdateState;
}

export type EventName = keyof EventCatalogue;

export function onEvent<K extends EventName>(name: K, handler: (payload: EventCatalogue[K]) => void): Promise<UnlistenFn> {
  return listen<EventCatalogue[K]>(name, (payload) => handler(payload));
}

export function onceEvent<K extends EventName>(name: K, handler: (payload: EventCatalogue[K]) => void): Promise<UnlistenFn> {
  return once<EventCatalogue[K]>(name, (payload) => handler(payload));
}
