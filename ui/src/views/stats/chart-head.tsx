// A chart's head: its title, anything the chart adds beside it, and the
// switch between the chart and its table (not while there is nothing to show).

import type { ComponentChildren } from "preact";
import { STATS_TEXTS as T } from "./texts";

export function ChartHead(props: { title: string; asTable: boolean; onToggle: () => void; canToggle?: boolean; children?: ComponentChildren }) {
  return (
    <figcaption class="chart-head">
      <span class="card-title">{props.title}</span>
      {props.children}
      {props.canToggle !== false && (
        <button type="button" class="btn btn-sm btn-ghost" aria-pressed={props.asTable} onClick={props.onToggle}>
          {props.asTable ? T.showChart : T.showTable}
        </button>
      )}
    </figcaption>
  );
}
