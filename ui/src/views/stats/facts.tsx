// Facts as a definition list: a term and its value per pair (a request's
// detail, a span or marker of the trace).

export type Fact = readonly [term: string, value: string];

export function Facts({ facts }: { facts: readonly Fact[] }) {
  return (
    <dl class="span-facts">
      {facts.map(([k, v]) => (
        <div key={k}>
          <dt class="muted">{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}
