// The session trace's timeline: the chart with its legend and the card of
// the span or marker at hand, or the same spans as a table. Wheel or +/−
// zoom, drag or ←/→ pan, ↑/↓ walk the spans (`useTimeline`).

import type { Trace } from "../../stats";
import { ChartHead } from "./chart-head";
import { KIND_COLOUR } from "./timeline-draw";
import { MarkerCard, SpanCard } from "./timeline-cards";
import { TraceTable } from "./trace-table";
import { STATS_TEXTS as T } from "./texts";
import { useTimeline } from "./use-timeline";

export function Timeline({ trace }: { trace: Trace }) {
  const { layout, canvas, asTable, toggleTable, shown, marker, handlers } = useTimeline(trace);
  return (
    <figure class="card chart timeline" data-chart="trace" data-points={layout.spans.length} data-lanes={layout.lanes.length}>
      <ChartHead title={T.trace} asTable={asTable} onToggle={toggleTable}>
        <span class="muted timeline-help">{T.zoomHelp}</span>
      </ChartHead>
      {!asTable && (
        <>
          <Legend />
          <div class="timeline-plot">
            <canvas ref={canvas} tabIndex={0} role="img" aria-label={T.traceLabel(layout.lanes.length, layout.spans.length)} {...handlers} />
          </div>
          <div class="span-card-slot" aria-live="polite">
            {shown ? <SpanCard placed={shown} /> : marker ? <MarkerCard placed={marker} /> : null}
          </div>
        </>
      )}
      <TraceTable layout={layout} visible={asTable} />
    </figure>
  );
}

function Legend() {
  return (
    <ul class="timeline-legend" aria-hidden="true">
      {Object.entries(KIND_COLOUR).map(([kind, n]) => (
        <li key={kind}>
          <span class="timeline-swatch" style={`background: var(--chart-${n})`} />
          {T.kinds[kind] ?? kind}
        </li>
      ))}
      <li>
        <span class="timeline-swatch timeline-swatch-error" />
        {T.failed}
      </li>
      <li>
        <span class="timeline-swatch timeline-swatch-marker" />
        {T.markers}
      </li>
    </ul>
  );
}
