// Servidores MCP: each server's state, a reconnect and an on/off switch.

import type { JSX } from "preact";
import { useEffect } from "preact/hooks";
import { Badge, EmptyState, IconButton } from "../../../design/components";
import { RefreshIcon, ToolIcon } from "../../../design/icons";
import { useApp } from "../../app-context";
import { useSettings } from "../use-settings";
import { SETTINGS_TEXTS as T } from "../../../settings/texts";
import { ErrorLine } from "./controls";

export function McpSection(): JSX.Element {
  const app = useApp();
  const s = useSettings();
  const mcp = s.mcp;
  useEffect(() => {
    void mcp.load();
    const off = app.conversations.onFrames((_tab, frames) => {
      if (frames.some((f) => f.type === "mcp_status")) mcp.statusChanged();
    });
    return () => {
      off();
      mcp.stop();
    };
  }, [mcp]);
  const servers = mcp.servers.value;
  const busy = mcp.busy.value;
  return (
    <div class="settings-list" data-list="mcp" aria-busy={servers === undefined}>
      <ErrorLine text={mcp.error.value} />
      {servers === undefined ? (
        <p class="muted">{T.loading}</p>
      ) : servers.length === 0 ? (
        <EmptyState icon={ToolIcon} title={T.mcpEmpty} />
      ) : (
        servers.map((server) => (
          <div key={server.name} class="list-row settings-row" data-mcp={server.name}>
            <div class="list-row-main">
              <span class="list-row-title">{server.name}</span>
              <span class="list-row-meta">
                {server.state}
                {server.tools !== undefined ? ` · ${T.mcpTools(server.tools)}` : ""}
              </span>
              {server.error && <span class="error">{server.error}</span>}
            </div>
            {server.state && <Badge tone={server.error ? "danger" : server.enabled ? "success" : "neutral"}>{server.state}</Badge>}
            <IconButton icon={RefreshIcon} label={T.mcpReconnect} disabled={busy !== undefined || !server.enabled} data={{ action: "mcp-reconnect" }} onClick={() => void mcp.reconnect(server.name)} />
            <label class="setting-inline">
              <input
                type="checkbox"
                role="switch"
                class="switch"
                aria-label={T.mcpEnabled}
                checked={server.enabled}
                disabled={busy !== undefined}
                onChange={(e) => void mcp.toggle(server.name, (e.currentTarget as HTMLInputElement).checked)}
              />
            </label>
          </div>
        ))
      )}
    </div>
  );
}
