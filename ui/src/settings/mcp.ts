// The MCP servers section. The state comes from the engine the screen uses
// (the shown conversation's, else the control engine); a reconnect or a
// switch goes to that engine first, its answer shown, and then to every other
// running conversation engine, so all of them agree.

import { signal } from "@preact/signals";
import type { EngineClient } from "../rpc/client";
import { broadcastRequest, type BroadcastDeps } from "../engine/broadcast";
import { errorText } from "../platform/errors";

export const MCP_RELOAD_DELAY_MS = 150;

export interface McpServer {
  name: string;
  state: string;
  enabled: boolean;
  error?: string;
  tools?: number;
}

function str(v: unknown): string | undefined {
  return typeof v === "string" && v !== "" ? v : undefined;
}

/** The server list of an `mcp_status` reply: {servers: [...]}, a bare list, or an object keyed by name. */
export function mcpServers(reply: unknown): McpServer[] {
  const raw = reply !== null && typeof reply === "object" && !Array.isArray(reply) && "servers" in reply ? (reply as { servers: unknown }).servers : reply;
  const entries: [string | undefined, unknown][] = Array.isArray(raw) ? raw.map((s) => [undefined, s]) : raw !== null && typeof raw === "object" ? Object.entries(raw as Record<string, unknown>) : [];
  const out: McpServer[] = [];
  for (const [key, value] of entries) {
    if (value === null || typeof value !== "object") continue;
    const s = value as Record<string, unknown>;
    const name = str(s.name) ?? key;
    if (!name) continue;
    const server: McpServer = { name, state: str(s.status) ?? str(s.state) ?? "", enabled: s.enabled !== false && s.disabled !== true };
    const error = str(s.error);
    if (error) server.error = error;
    const tools = Array.isArray(s.tools) ? s.tools.length : typeof s.toolCount === "number" ? s.toolCount : typeof s.tools === "number" ? s.tools : undefined;
    if (tools !== undefined) server.tools = tools;
    out.push(server);
  }
  return out;
}

export interface McpDeps extends BroadcastDeps {
  /** The engine the settings screen talks to. */
  screenEngine: () => Promise<EngineClient>;
}

export class McpStore {
  readonly servers = signal<readonly McpServer[] | undefined>(undefined);
  readonly error = signal<string | undefined>(undefined);
  readonly busy = signal<string | undefined>(undefined);
  private reloadTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly deps: McpDeps) {}

  async load(): Promise<void> {
    try {
      const rpc = await this.deps.screenEngine();
      this.servers.value = mcpServers(await rpc.request("mcp_status"));
      this.error.value = undefined;
    } catch (err) {
      this.error.value = errorText(err);
    }
  }

  /** An `mcp_status` frame from any engine: read the list again shortly after. */
  statusChanged(): void {
    if (this.reloadTimer !== undefined) clearTimeout(this.reloadTimer);
    this.reloadTimer = setTimeout(() => {
      this.reloadTimer = undefined;
      void this.load();
    }, MCP_RELOAD_DELAY_MS);
  }

  stop(): void {
    if (this.reloadTimer !== undefined) clearTimeout(this.reloadTimer);
    this.reloadTimer = undefined;
  }

  reconnect(name: string): Promise<void> {
    return this.send(name, "mcp_reconnect", { name });
  }

  toggle(name: string, enabled: boolean): Promise<void> {
    return this.send(name, "mcp_toggle", { name, enabled });
  }

  private async send(name: string, type: "mcp_reconnect" | "mcp_toggle", params: { name: string; enabled?: boolean }): Promise<void> {
    if (this.busy.peek() !== undefined) return;
    this.busy.value = name;
    this.error.value = undefined;
    try {
      const rpc = await this.deps.screenEngine();
      try {
        if (type === "mcp_toggle") await rpc.request("mcp_toggle", params as { name: string; enabled: boolean });
        else await rpc.request("mcp_reconnect", { name });
      } catch (err) {
        this.error.value = errorText(err);
      }
      if (type === "mcp_toggle") await broadcastRequest(this.deps, "mcp_toggle", params as { name: string; enabled: boolean }, rpc);
      else await broadcastRequest(this.deps, "mcp_reconnect", { name }, rpc);
    } catch (err) {
      this.error.value = errorText(err);
    } finally {
      this.busy.value = undefined;
    }
    const failed = this.error.peek();
    await this.load();
    if (failed) this.error.value = failed;
  }
}
