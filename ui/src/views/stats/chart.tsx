// A chart drawn by uPlot (lines, bars, stacked bars, points) with its figures
// also as a table: hidden for the eye but read by screen readers, or shown in
// place of the chart with "Ver tabela".

import { useEffect, useRef, useState } from "preact/hooks";
import "./chart-locale";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { ChartHead } from "./chart-head";
import { STATS_TEXTS as T } from "./texts";

export type ChartKind = "line" | "bars" | "stacked" | "scatter";

export interface ChartSeries {
  label: string;
  values: (number | null)[];
}

export interface ChartProps {
  title: string;
  /** x of every point: milliseconds for a time axis, else plain numbers. */
  xs: number[];
  series: ChartSeries[];
  kind: ChartKind;
  time?: boolean;
  /** Width of a time bucket (ms): the axis then reaches half a bucket past the first and last, so their bars show whole. */
  bucket?: number;
  xLabel: string;
  xFormat: (x: number) => string;
  yFormat: (v: number | null) => string;
  height?: number;
  /** A line about the point under the cursor (the context size of a sample, say). */
  hover?: (index: number) => string | null;
  name?: string;
}

/** The chart palette of the tokens, read once per chart. */
function palette(el: Element): string[] {
  const style = getComputedStyle(el);
  const colours: string[] = [];
  for (let i = 1; i <= 8; i++) colours.push(style.getPropertyValue(`--chart-${i}`).trim() || "#888");
  return colours;
}

const tickDay = new Intl.DateTimeFormat("pt-BR", { day: "2-digit", month: "2-digit" });
const tickTime = new Intl.DateTimeFormat("pt-BR", { hour: "2-digit", minute: "2-digit" });

/** Time-axis ticks (seconds) in Brazilian form: the time of day, with the date where the day changes. */
function timeTicks(ticks: number[]): string[] {
  const span = ticks.length > 1 ? ticks[ticks.length - 1]! - ticks[0]! : 0;
  let lastDay = "";
  return ticks.map((s) => {
    const ms = s * 1000;
    const day = tickDay.format(ms);
    if (span >= 2 * 86_400) return day;
    const label = day !== lastDay ? `${tickTime.format(ms)}\n${day}` : tickTime.format(ms);
    lastDay = day;
    return label;
  });
}

/**
 * The time scale in seconds: the buckets' span and half a bucket on either
 * side. Without it the chart library stretches a single point over years.
 */
export function timeSpan(xs: readonly number[], bucket: number): [number, number] {
  return [(xs[0]! - bucket / 2) / 1000, (xs[xs.length - 1]! + bucket / 2) / 1000];
}

/** A value with no value beside it: a line draws nothing there, so it gets a point. */
export function hasLonePoint(values: readonly (number | null)[]): boolean {
  return values.some((v, i) => v !== null && (values[i - 1] ?? null) === null && (values[i + 1] ?? null) === null);
}

function running(series: ChartSeries[]): (number | null)[][] {
  const out: (number | null)[][] = [];
  series.forEach((s, k) => out.push(s.values.map((v, i) => (v ?? 0) + (k > 0 ? (out[k - 1]![i] ?? 0) : 0))));
  return out;
}

export function Chart(props: ChartProps) {
  const box = useRef<HTMLDivElement>(null);
  const [asTable, setAsTable] = useState(false);
  const [hoverText, setHoverText] = useState<string | null>(null);
  const { xs, series, kind, height = 220 } = props;
  const time = props.time ?? true;
  const empty = xs.length === 0 || series.length === 0;

  useEffect(() => {
    const el = box.current;
    if (!el || asTable || empty) return;
    const colours = palette(el);
    const style = getComputedStyle(el);
    const muted = style.getPropertyValue("--color-muted").trim();
    const grid = style.getPropertyValue("--color-border").trim();
    const font = `11px ${style.getPropertyValue("--font-sans")}`;
    // Stacked bars draw their running sums, the tallest first, so each
    // series shows as its own band; the legend still reads the plain values.
    const drawn = kind === "stacked" ? running(series) : series.map((s) => s.values);
    const order = kind === "stacked" ? series.map((_, i) => series.length - 1 - i) : series.map((_, i) => i);
    const bars = uPlot.paths.bars!({ size: [0.7, 48], gap: 1 });
    const opts: uPlot.Options = {
      width: Math.max(200, el.clientWidth),
      height,
      scales: { x: time && props.bucket ? { time, range: timeSpan(xs, props.bucket) } : { time } },
      legend: { show: true, live: true },
      cursor: { points: { show: kind !== "bars" && kind !== "stacked" } },
      axes: [
        { stroke: muted, font, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid }, values: (_u: uPlot, v: number[]) => (time ? timeTicks(v) : v.map((x) => props.xFormat(x))) },
        { stroke: muted, font, size: 64, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid }, values: (_u: uPlot, v: number[]) => v.map((y) => props.yFormat(y)) },
      ],
      series: [
        { label: props.xLabel, value: (_u: uPlot, v: number | null) => (v === null ? "—" : props.xFormat(time ? v * 1000 : v)) },
        ...order.map((k) => {
          const colour = colours[k % colours.length]!;
          const base: uPlot.Series = {
            label: series[k]!.label,
            stroke: colour,
            value: (_u: uPlot, _v: number | null, _s: number, idx: number | null) => (idx === null ? "—" : props.yFormat(series[k]!.values[idx] ?? null)),
          };
          if (kind === "bars" || kind === "stacked") return { ...base, fill: colour, width: 0, paths: bars, points: { show: false } };
          if (kind === "scatter") return { ...base, paths: () => null, points: { show: true, size: 5, fill: colour, stroke: colour } };
          const lone = hasLonePoint(series[k]!.values);
          return { ...base, width: 1.5, points: lone ? { show: true, size: 6, fill: colour, stroke: colour } : { show: false } };
        }),
      ],
      hooks: props.hover
        ? {
            setCursor: [
              (u: uPlot) => {
                const idx = u.cursor.idx;
                setHoverText(idx === null || idx === undefined ? null : props.hover!(idx));
              },
            ],
          }
        : {},
    };
    const data: uPlot.AlignedData = [time ? xs.map((x) => x / 1000) : xs, ...order.map((k) => drawn[k]!)];
    const plot = new uPlot(opts, data, el);
    const resize = new ResizeObserver(() => plot.setSize({ width: Math.max(200, el.clientWidth), height }));
    resize.observe(el);
    return () => {
      resize.disconnect();
      plot.destroy();
    };
  }, [xs, series, kind, time, props.bucket, height, asTable, empty]);

  return (
    <figure class="card chart" data-chart={props.name ?? props.title} data-points={xs.length}>
      <ChartHead title={props.title} asTable={asTable} onToggle={() => setAsTable(!asTable)} canToggle={!empty} />
      {empty ? (
        <p class="muted chart-empty">{T.empty}</p>
      ) : (
        <>
          {!asTable && <div ref={box} class="chart-plot" aria-hidden="true" />}
          {!asTable && props.hover && (
            <p class="chart-hover muted" aria-live="polite">
              {hoverText ?? "\u00a0"}
            </p>
          )}
          <ChartTable {...props} visible={asTable} />
        </>
      )}
    </figure>
  );
}

function ChartTable(props: ChartProps & { visible: boolean }) {
  return (
    <div class={props.visible ? "chart-table" : "sr-only"}>
      <table class="stats-table">
        <caption class="sr-only">{props.title}</caption>
        <thead>
          <tr>
            <th scope="col">{props.xLabel}</th>
            {props.series.map((s) => (
              <th scope="col" key={s.label} class="num">
                {s.label}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {props.xs.map((x, i) => (
            <tr key={i}>
              <th scope="row">{props.xFormat(x)}</th>
              {props.series.map((s) => (
                <td key={s.label} class="num">
                  {props.yFormat(s.values[i] ?? null)}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
