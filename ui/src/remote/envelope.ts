// The envelope of a phone request: check and dispatch it, then answer with
// remote_respond. A check's text goes to the phone unchanged; any other
// failure gives the phone one general text and is logged.

import type { RemoteRequest } from "../platform/events";
import type { Json } from "../platform/commands";
import { errorText } from "../platform/errors";
import type { UiLogger } from "../log/logger";
import { fail, paramsObject, ValidationError } from "./params";
import type { PhoneApi } from "./methods";
import type { NativeCall } from "./methods";
import { PHONE_TEXTS as T } from "./texts";

export class RequestEnvelope {
  /** The device each phone session belongs to. */
  readonly deviceOf = new Map<number, string>();

  constructor(
    private readonly api: PhoneApi,
    private readonly call: NativeCall,
    private readonly log: UiLogger,
  ) {}

  /** Handles one request; requests run concurrently, each as soon as it arrives. */
  async handle(req: RemoteRequest): Promise<void> {
    if (req.device && typeof req.device.id === "string") this.deviceOf.set(req.session, req.device.id);
    let answer: { id: number; result?: Json; error?: string };
    try {
      const method = typeof req.method === "string" ? this.api.method(req.method) : undefined;
      if (!method) fail(T.unknownMethod(String(req.method)));
      const result = await method(paramsObject(req.params), req.session);
      answer = { id: req.id, result: (result ?? null) as Json };
    } catch (err) {
      if (err instanceof ValidationError) answer = { id: req.id, error: err.message };
      else {
        this.log.error("remote", "remote.request.failed", err, { method: String(req.method) });
        answer = { id: req.id, error: T.failed };
      }
    }
    try {
      await this.call("remote_respond", answer);
    } catch (err) {
      this.log.warn("remote", "remote.respond.failed", { method: String(req.method), error: errorText(err) });
    }
  }
}
