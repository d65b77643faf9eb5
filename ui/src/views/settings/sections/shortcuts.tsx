// Atalhos de teclado: what the window's keys do.

import type { JSX } from "preact";
import { SHORTCUT_TEXTS as T } from "../../../shortcuts/texts";

export function ShortcutsSection(): JSX.Element {
  return (
    <div class="settings-fields">
      <p class="muted">{T.intro}</p>
      <table class="shortcuts-table" data-list="shortcuts">
        <thead>
          <tr>
            <th scope="col">{T.keysColumn}</th>
            <th scope="col">{T.actionColumn}</th>
          </tr>
        </thead>
        <tbody>
          {T.list.map(([keys, action]) => (
            <tr key={keys}>
              <td>
                {keys.split(" / ").map((chord, i) => (
                  <span key={chord}>
                    {i > 0 && " / "}
                    <kbd class="kbd">{chord}</kbd>
                  </span>
                ))}
              </td>
              <td>{action}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
