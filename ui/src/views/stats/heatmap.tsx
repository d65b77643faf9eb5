// The hour-of-day heatmap: one row per provider, one cell per local hour,
// darker for more tokens; drawn on a canvas, with the same grid as a table.

import { useEffect, useRef, useState } from "preact/hooks";
import type { HeatGrid } from "../../stats";
import { fitCanvas } from "./canvas-fit";
import { ChartHead } from "./chart-head";
import { STATS_TEXTS as T } from "./texts";

const LABEL_W = 140;
const CELL_H = 22;
const HEAD_H = 18;

export function Heatmap({ grid, format }: { grid: HeatGrid; format: (v: number) => string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [asTable, setAsTable] = useState(false);
  const [hover, setHover] = useState<string | null>(null);
  const empty = grid.rows.length === 0;

  useEffect(() => {
    const el = canvas.current;
    if (!el || asTable || empty) return;
    const draw = () => {
      const style = getComputedStyle(el);
      const width = el.parentElement?.clientWidth ?? 600;
      const height = HEAD_H + grid.rows.length * CELL_H;
      const g = fitCanvas(el, width, height);
      if (!g) return;
      g.clearRect(0, 0, width, height);
      const cellW = (width - LABEL_W) / 24;
      const text = style.getPropertyValue("--color-text").trim();
      const muted = style.getPropertyValue("--color-muted").trim();
      const base = style.getPropertyValue("--color-accent").trim();
      const empty = style.getPropertyValue("--color-surface-sunken").trim();
      g.font = `11px ${style.getPropertyValue("--font-sans")}`;
      g.textBaseline = "middle";
      g.fillStyle = muted;
      for (let h = 0; h < 24; h += 3) g.fillText(String(h).padStart(2, "0"), LABEL_W + h * cellW + 2, HEAD_H / 2);
      grid.rows.forEach((name, r) => {
        const y = HEAD_H + r * CELL_H;
        g.fillStyle = text;
        g.fillText(name.length > 20 ? `${name.slice(0, 19)}…` : name, 0, y + CELL_H / 2);
        for (let h = 0; h < 24; h++) {
          const v = grid.cells[r]![h]!;
          g.globalAlpha = 1;
          g.fillStyle = empty;
          g.fillRect(LABEL_W + h * cellW + 1, y + 1, cellW - 2, CELL_H - 2);
          if (v > 0 && grid.max > 0) {
            g.globalAlpha = 0.15 + 0.85 * (v / grid.max);
            g.fillStyle = base;
            g.fillRect(LABEL_W + h * cellW + 1, y + 1, cellW - 2, CELL_H - 2);
          }
        }
        g.globalAlpha = 1;
      });
    };
    draw();
    const resize = new ResizeObserver(draw);
    if (el.parentElement) resize.observe(el.parentElement);
    return () => resize.disconnect();
  }, [grid, asTable, empty]);

  const onMove = (e: MouseEvent) => {
    const el = canvas.current;
    if (!el) return;
    const rect = el.getBoundingClientRect();
    const x = e.clientX - rect.left;
    const y = e.clientY - rect.top - HEAD_H;
    const cellW = (rect.width - LABEL_W) / 24;
    const r = Math.floor(y / CELL_H);
    const h = Math.floor((x - LABEL_W) / cellW);
    if (r < 0 || r >= grid.rows.length || h < 0 || h > 23) return setHover(null);
    setHover(`${grid.rows[r]} · ${String(h).padStart(2, "0")}h · ${format(grid.cells[r]![h]!)} ${T.tokens.toLowerCase()}`);
  };

  return (
    <figure class="card chart" data-chart="heatmap" data-points={grid.rows.length * 24}>
      <ChartHead title={T.heatmap} asTable={asTable} onToggle={() => setAsTable(!asTable)} canToggle={!empty} />
      {empty ? (
        <p class="muted chart-empty">{T.empty}</p>
      ) : (
        <>
          {!asTable && (
            <div class="chart-plot">
              <canvas ref={canvas} aria-hidden="true" onMouseMove={onMove} onMouseLeave={() => setHover(null)} />
            </div>
          )}
          {!asTable && <p class="chart-hover muted">{hover ?? "\u00a0"}</p>}
          <div class={asTable ? "chart-table" : "sr-only"}>
            <table class="stats-table">
              <caption class="sr-only">{T.heatmap}</caption>
              <thead>
                <tr>
                  <th scope="col">{T.provider}</th>
                  {Array.from({ length: 24 }, (_, h) => (
                    <th scope="col" class="num" key={h}>
                      {String(h).padStart(2, "0")}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {grid.rows.map((name, r) => (
                  <tr key={name}>
                    <th scope="row">{name}</th>
                    {grid.cells[r]!.map((v, h) => (
                      <td class="num" key={h}>
                        {format(v)}
                      </td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </>
      )}
    </figure>
  );
}
