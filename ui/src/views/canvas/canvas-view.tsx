// The conversation's canvas: cards for the chat, its sub-agents and its
// terminals on a board that pans (drag the background, or the wheel) and zooms
// (Ctrl and the wheel); a card moves by its header or, focused, by the arrow
// keys. Where the cards sit is saved with the board.

import { lazy, Suspense } from "preact/compat";
import { useEffect, useRef } from "preact/hooks";
import { Badge, IconButton } from "../../design/components";
import { BackIcon, CanvasIcon, ChevronDownIcon, ChevronRightIcon, PinIcon, SubagentIcon, TerminalIcon, ConversationIcon } from "../../design/icons";
import { arrowStep, canvasPane, cardPosition, DEFAULT_VIEWPORT, moveCard, toggled, zoomAt, CARD_WIDTH, type CanvasBoard, type Point } from "../../canvas";
import { CANVAS_TEXTS as T } from "../../canvas/texts";
import type { App } from "../../state/boot";
import type { ConversationTab } from "../../state/tab";
import type { Signal } from "@preact/signals";
import type { TerminalEntry } from "../../terminals";
import { TERMINAL_TEXTS } from "../../terminals/texts";
import "./canvas.css";

const TerminalView = lazy(() => import("../terminals/terminal-view").then((m) => ({ default: m.TerminalView })));

interface Card {
  id: string;
  title: string;
  kind: "chat" | "agent" | "terminal";
  status?: string;
  entry?: TerminalEntry;
  detail?: string;
}

function cardsOf(tab: ConversationTab, entries: readonly TerminalEntry[]): Card[] {
  const cards: Card[] = [{ id: "chat", kind: "chat", title: tab.title, status: tab.status, detail: T.rows(tab.items.length) }];
  for (const s of Object.values(tab.subagents)) {
    const label = typeof s.label === "string" && s.label ? s.label : s.agent || s.id;
    const card: Card = { id: `agent:${s.id}`, kind: "agent", title: label, status: s.status };
    if (s.lastIntent) card.detail = s.lastIntent;
    cards.push(card);
  }
  for (const e of entries) cards.push({ id: `term:${e.id}`, kind: "terminal", title: e.title, status: TERMINAL_TEXTS.status[e.status], entry: e });
  return cards;
}

export function CanvasToggle({ app }: { app: App }) {
  // A closed tab's board saves what is pending and is let go.
  const open = new Set(app.store.tabs.value.map((t) => t.id));
  useEffect(() => canvasPane.boards.keepOnly(open), [open.size, [...open].join("\n")]);
  return (
    <IconButton
      icon={CanvasIcon}
      label={T.toggle}
      class="canvas-toggle"
      pressed={canvasPane.open.value}
      data={{ action: "toggle-canvas" }}
      onClick={() => (canvasPane.open.value = !canvasPane.open.peek())}
    />
  );
}

export function CanvasView({ app, tab }: { app: App; tab: Signal<ConversationTab> }) {
  const t = tab.value;
  const board = canvasPane.boards.board(t.id, t.sessionFile);
  const layout = board.layout.value;
  const viewport = layout.viewport ?? DEFAULT_VIEWPORT;
  const cards = cardsOf(t, app.terminals.entries(t.id).value);
  const surface = useRef<HTMLDivElement>(null);
  useEffect(() => () => void canvasPane.boards.flushAll(), []);

  const pan = (dx: number, dy: number) => board.change((l) => ({ ...l, viewport: { ...viewport, x: viewport.x + dx, y: viewport.y + dy } }));
  const onWheel = (e: WheelEvent) => {
    e.preventDefault();
    if (e.ctrlKey) {
      const r = surface.current!.getBoundingClientRect();
      const at = { x: e.clientX - r.left, y: e.clientY - r.top };
      board.change((l) => ({ ...l, viewport: zoomAt(l.viewport ?? DEFAULT_VIEWPORT, Math.exp(-e.deltaY / 300), at) }));
    } else {
      pan(-e.deltaX, -e.deltaY);
    }
  };
  const onBackgroundDown = (e: PointerEvent) => {
    if (e.target !== e.currentTarget) return;
    dragFrom(e, (dx, dy) => pan(dx, dy));
  };
  return (
    <section class="canvas" aria-label={T.board} data-state={board.state.value}>
      <header class="canvas-head">
        <IconButton icon={BackIcon} label={T.back} onClick={() => (canvasPane.open.value = false)} />
        <span class="canvas-title">{T.board}</span>
        {board.state.value === "memory" && <span class="muted canvas-note">{T.memoryOnly}</span>}
      </header>
      {board.problem.value && (
        <div class="banner canvas-problem" role="alert">
          {board.problem.value}
        </div>
      )}
      <div class="canvas-surface" ref={surface} onWheel={onWheel} onPointerDown={onBackgroundDown}>
        <div class="canvas-plane" style={{ transform: `translate(${viewport.x}px, ${viewport.y}px) scale(${viewport.zoom})` }}>
          {cards.map((c, i) => (
            <CardView key={c.id} app={app} board={board} card={c} at={cardPosition(layout, c.id, i)} zoom={viewport.zoom} />
          ))}
        </div>
      </div>
    </section>
  );
}

/** Follows a pointer drag, in screen pixels since the last move. */
function dragFrom(e: PointerEvent, move: (dx: number, dy: number) => void): void {
  const target = e.currentTarget as HTMLElement;
  target.setPointerCapture(e.pointerId);
  let last = { x: e.clientX, y: e.clientY };
  const onMove = (m: PointerEvent) => {
    move(m.clientX - last.x, m.clientY - last.y);
    last = { x: m.clientX, y: m.clientY };
  };
  const onUp = () => {
    target.removeEventListener("pointermove", onMove);
    target.removeEventListener("pointerup", onUp);
  };
  target.addEventListener("pointermove", onMove);
  target.addEventListener("pointerup", onUp);
}

function CardView({ app, board, card, at, zoom }: { app: App; board: CanvasBoard; card: Card; at: Point; zoom: number }) {
  const layout = board.layout.value;
  const collapsed = layout.collapsed.includes(card.id);
  const pinned = layout.pinned.includes(card.id);
  const place = (p: Point) => board.change((l) => moveCard(l, card.id, p));
  const onHeadDown = (e: PointerEvent) => {
    if ((e.target as HTMLElement).closest("button")) return;
    let pos = at;
    dragFrom(e, (dx, dy) => {
      pos = { x: pos.x + dx / zoom, y: pos.y + dy / zoom };
      place(pos);
    });
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    const step = arrowStep(e.key, e.shiftKey);
    if (!step) return;
    e.preventDefault();
    place({ x: at.x + step.x, y: at.y + step.y });
  };
  const Icon = card.kind === "chat" ? ConversationIcon : card.kind === "agent" ? SubagentIcon : TerminalIcon;
  return (
    <article
      class={`card canvas-card${pinned ? " pinned" : ""}`}
      data-card={card.id}
      tabIndex={0}
      onKeyDown={onKey}
      style={{ left: `${at.x}px`, top: `${at.y}px`, width: `${CARD_WIDTH}px` }}
    >
      <header class="canvas-card-head" onPointerDown={onHeadDown}>
        <IconButton
          icon={collapsed ? ChevronRightIcon : ChevronDownIcon}
          label={T.collapse}
          onClick={() => board.change((l) => ({ ...l, collapsed: toggled(l.collapsed, card.id) }))}
        />
        <Icon class="icon-sm" aria-hidden />
        <span class="canvas-card-title" title={card.title}>
          {card.title}
        </span>
        {card.status && <Badge>{card.status}</Badge>}
        <IconButton icon={PinIcon} label={T.pin} pressed={pinned} onClick={() => board.change((l) => ({ ...l, pinned: toggled(l.pinned, card.id) }))} />
      </header>
      {!collapsed && (
        <div class={`canvas-card-body canvas-card-${card.kind}`}>
          {card.entry ? (
            <Suspense fallback={null}>
              <TerminalView terminals={app.terminals} entry={card.entry} onKey={() => {}} />
            </Suspense>
          ) : (
            <p class="muted">{card.detail}</p>
          )}
        </div>
      )}
    </article>
  );
}
