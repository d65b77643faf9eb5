// The trace as a table, every span a row: the timeline's text view, and what
// a screen reader reads while the chart shows.

import { memo } from "preact/compat";
import { formatClock, formatCost, formatInt, formatMs, type TraceLayout } from "../../stats";
import { STATS_TEXTS as T } from "./texts";

// Memoised: the table of every span is built once per trace, not on each
// frame of zooming or panning.
export const TraceTable = memo(function TraceTable({ layout, visible }: { layout: TraceLayout; visible: boolean }) {
  return (
    <div class={visible ? "chart-table" : "sr-only"}>
      <table class="stats-table">
        <caption class="sr-only">{T.trace}</caption>
        <thead>
          <tr>
            <th scope="col">{T.track}</th>
            <th scope="col">{T.kind}</th>
            <th scope="col">{T.nameColumn}</th>
            <th scope="col">{T.start}</th>
            <th scope="col" class="num">
              {T.duration}
            </th>
            <th scope="col" class="num">
              {T.tokens}
            </th>
            <th scope="col" class="num">
              {T.cost}
            </th>
          </tr>
        </thead>
        <tbody>
          {layout.spans.map((p) => (
            <tr key={`${p.lane}:${p.span.id}:${p.start}`}>
              <td>{T.trackName(layout.lanes[p.lane]!.track)}</td>
              <td>
                {T.kinds[p.span.kind] ?? p.span.kind}
                {p.error ? ` · ${T.failed}` : ""}
              </td>
              <td>{p.span.label}</td>
              <td>{formatClock(p.start)}</td>
              <td class="num">{p.unterminated ? T.unterminated : formatMs(p.end - p.start)}</td>
              <td class="num">{p.span.tokens !== undefined ? formatInt(p.span.tokens) : ""}</td>
              <td class="num">{p.span.cost !== undefined ? formatCost(p.span.cost) : ""}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
});
