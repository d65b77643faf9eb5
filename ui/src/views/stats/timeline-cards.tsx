// The card that describes the span or the marker under the cursor or in
// focus on the trace timeline.

import { formatClock, formatCost, formatInt, formatMs, type PlacedSpan, type TraceLayout } from "../../stats";
import { Facts, type Fact } from "./facts";
import { STATS_TEXTS as T } from "./texts";

export function MarkerCard({ placed }: { placed: TraceLayout["markers"][number] }) {
  return (
    <div class="card span-card" role="status" data-marker={placed.marker.kind}>
      <div class="card-title">{placed.marker.label || placed.marker.kind}</div>
      <Facts
        facts={[
          [T.kind, T.markerKinds[placed.marker.kind] ?? placed.marker.kind],
          [T.when, formatClock(placed.time)],
        ]}
      />
    </div>
  );
}

export function SpanCard({ placed }: { placed: PlacedSpan }) {
  const s = placed.span;
  const facts: Fact[] = [
    [T.kind, T.kinds[s.kind] ?? s.kind],
    [T.start, formatClock(placed.start)],
    [T.duration, placed.unterminated ? T.unterminated : formatMs(placed.end - placed.start)],
  ];
  if (s.model) facts.push([T.model, s.model]);
  if (s.tokens !== undefined) facts.push([T.tokens, formatInt(s.tokens)]);
  if (s.cost !== undefined) facts.push([T.cost, formatCost(s.cost)]);
  if (s.ttft !== undefined) facts.push([T.ttft, formatMs(s.ttft)]);
  return (
    <div class="card span-card" role="status" data-span={s.id}>
      <div class="card-title">
        {s.label}
        {placed.error && <span class="badge badge-danger">{T.failed}</span>}
        {placed.unterminated && <span class="badge badge-warning">{T.unterminated}</span>}
      </div>
      {s.detail && <p class="span-detail">{s.detail}</p>}
      <Facts facts={facts} />
    </div>
  );
}
