// The "Velocidade" dashboard (speed).

import { useMemo } from "preact/hooks";
import { formatDecimal, formatInt, formatMs, formatTokens, type SpeedSample } from "../../../stats";
import { Chart } from "../chart";
import { STATS_TEXTS as T } from "../texts";
import { type DashboardProps, orNone, intY } from "./common";

export function SpeedDashboard({ data }: DashboardProps) {
  const samples = data.speed as SpeedSample[];
  const shaped = useMemo(() => {
    const usable = samples.filter((s) => typeof s.genMs === "number" && typeof s.output === "number").sort((a, b) => (a.genMs as number) - (b.genMs as number));
    const names = [...new Set(usable.map((s) => orNone(s.model, T.noModel)))];
    const counts = new Map(names.map((n) => [n, usable.filter((s) => orNone(s.model, T.noModel) === n).length]));
    names.sort((a, b) => counts.get(b)! - counts.get(a)!);
    const shown = names.slice(0, 8);
    const xs = usable.map((s) => s.genMs as number);
    const series = shown.map((n) => ({ label: n, values: usable.map((s) => (orNone(s.model, T.noModel) === n ? (s.output as number) : null)) }));
    return { usable, xs, series };
  }, [samples]);
  return (
    <div class="dash">
      <p class="muted">{T.samplesShown(formatInt(samples.length))}</p>
      <Chart
        name="speed"
        title={T.speedChart}
        kind="scatter"
        time={false}
        xs={shaped.xs}
        series={shaped.series}
        xLabel={T.genTime}
        xFormat={(x) => formatMs(x)}
        yFormat={intY}
        height={320}
        hover={(i) => {
          const s = shaped.usable[i];
          if (!s) return null;
          const tps = s.genMs ? ((s.output ?? 0) * 1000) / s.genMs : null;
          return `${orNone(s.model, T.noModel)} · ${formatInt(s.output)} ${T.outputTokens.toLowerCase()} em ${formatMs(s.genMs)} · ${formatDecimal(tps)} ${T.tokensPerSecond} · ${T.contextSize} ${formatTokens(s.ctxTokens)}`;
        }}
      />
    </div>
  );
}
