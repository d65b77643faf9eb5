// The "/" menu above the composer: the agent's commands and skills, filtered
// by what follows the "/", picked with the arrows and Enter or a click.

import type { MenuCommand } from "../../engine/slash-commands";
import { CONV_VIEW_TEXTS as T } from "./texts";
import "./command-menu.css";

export function CommandMenu(props: { items: MenuCommand[] | undefined; selected: number; onPick: (c: MenuCommand) => void }) {
  const { items, selected } = props;
  return (
    <div class="card command-menu" role="listbox" aria-label={T.commandMenu}>
      {items === undefined ? (
        <div class="muted command-empty">{T.loadingCommands}</div>
      ) : items.length === 0 ? (
        <div class="muted command-empty">{T.noCommands}</div>
      ) : (
        items.map((c, i) => (
          <button
            type="button"
            key={c.name}
            role="option"
            aria-selected={i === selected}
            class={`list-row command-item${i === selected ? " selected" : ""}`}
            data-command={c.name}
            // Keeps the focus in the composer.
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => props.onPick(c)}
          >
            <span class="command-name mono">/{c.name}</span>
            {c.aliases.length > 0 && <span class="command-aliases muted mono">{c.aliases.map((a) => `/${a}`).join(" ")}</span>}
            <span class="command-description muted">{c.description}</span>
          </button>
        ))
      )}
    </div>
  );
}
