// The conversation's canvas: cards for the chat, its sub-agents and its
// terminals on a board that pans (drag the background, or the wheel) and zooms
// (Ctrl and the wheel); a card moves by its header or, focused, by the arrow
// keys. Where the cards sit is saved with the board.

import { lazy, Suspense } from "preact/compat";
import { useEffect, useRef } from "preact/hooks";
import { Badge, IconButton } from "../../design/components";
import { BackIcon, CanvasIcon, ChevronDownIcon, ChevronRightIcon, CloseIcon, ConversationIcon, FileIcon, PinIcon, SubagentIcon, TerminalIcon } from "../../design/icons";
import {
  arrowStep,
  boardCards,
  cardPositions,
  DEFAULT_VIEWPORT,
  moveCard,
  toggled,
  zoomAt,
  CARD_WIDTH,
  type BoardFiles,
  type CanvasBoard,
  type Card,
  type ChatSummary,
  type Point,
} from "../../canvas";
import { CANVAS_TEXTS as T } from "../../canvas/texts";
import { useApp } from "../app-context";
import { PaneToggle } from "../pane-toggle";
import type { ConversationTab } from "../../state/tab";
import type { Signal } from "@preact/signals";
import { FileEditor } from "../files/editor-view";
import { CONV_VIEW_TEXTS } from "../conversation/texts";
import "./canvas.css";

const TerminalView = lazy(() => import("../terminals/terminal-view").then((m) => ({ default: m.TerminalView })));

export function CanvasToggle() {
  // A closed tab's board saves what is pending and is let go.
  const app = useApp();
  const canvas = app.canvasPane;
  const open = new Set(app.store.tabs.value.map((t) => t.id));
  useEffect(() => canvas.boards.keepOnly(open), [open.size, [...open].join("\n")]);
  return <PaneToggle pane="canvas" icon={CanvasIcon} label={T.toggle} open={canvas.open.value} onToggle={() => (canvas.open.value = !canvas.open.peek())} />;
}

export function CanvasView({ tab }: { tab: Signal<ConversationTab> }) {
  const app = useApp();
  const canvas = app.canvasPane;
  const t = tab.value;
  const board = canvas.boards.board(t.id, t.sessionFile);
  const files = canvas.boards.filesOf(t.id);
  const layout = board.layout.value;
  const viewport = layout.viewport ?? DEFAULT_VIEWPORT;
  const cards = boardCards(t, app.terminals.entries(t.id).value, layout);
  const places = cardPositions(
    layout,
    cards.map((c) => c.id),
  );
  const surface = useRef<HTMLDivElement>(null);
  useEffect(() => () => void canvas.boards.flushAll(), []);
  // The files' watches run while the board is shown.
  const filePaths = cards.flatMap((c) => (c.path ? [c.path] : []));
  useEffect(() => () => files.pause(), [files]);
  useEffect(() => files.show(filePaths), [files, filePaths.join("\n")]);

  const pan = (dx: number, dy: number) => board.change((l) => ({ ...l, viewport: { ...viewport, x: viewport.x + dx, y: viewport.y + dy } }));
  const onWheel = (e: WheelEvent) => {
    // Inside a card the wheel scrolls its text; Ctrl and the wheel still zoom.
    if (!e.ctrlKey && (e.target as HTMLElement).closest?.(".canvas-card-body")) return;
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
        <IconButton icon={BackIcon} label={T.back} onClick={() => (canvas.open.value = false)} />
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
          {cards.map((c) => (
            <CardView key={c.id} board={board} files={files} card={c} at={places.get(c.id)!} zoom={viewport.zoom} />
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

/** A card's status in the words the other views use for it. */
function statusText(card: Card): string {
  const status = card.status ?? "";
  if (card.kind === "chat") return T.status[status] ?? status;
  if (card.kind === "agent") return CONV_VIEW_TEXTS.subagentStatus[status] ?? status;
  return status;
}

function ChatSummaryView({ summary }: { summary: ChatSummary }) {
  return (
    <div class="canvas-chat">
      <p class="muted canvas-chat-counts">{T.counts(summary.messages, summary.toolCalls)}</p>
      {summary.waiting > 0 && <p class="canvas-chat-waiting">{T.waiting(summary.waiting)}</p>}
      {summary.error && <p class="canvas-chat-error">{summary.error}</p>}
      {summary.prompt === undefined && summary.reply === undefined && <p class="muted">{T.noMessages}</p>}
      {summary.prompt !== undefined && (
        <p class="canvas-chat-line" data-line="prompt">
          <span class="canvas-chat-label">{T.prompt}</span> {summary.prompt}
        </p>
      )}
      {summary.reply !== undefined && (
        <p class="canvas-chat-line" data-line="reply">
          <span class="canvas-chat-label">{T.reply}</span> {summary.reply}
        </p>
      )}
    </div>
  );
}

function FileCardBody({ files, path }: { files: BoardFiles; path: string }) {
  // The editor is taken up after the card first shows.
  void files.version.value;
  const session = files.session(path);
  if (!session) return null;
  return <FileEditor session={session} autoFocus={false} />;
}

function CardView(props: { board: CanvasBoard; files: BoardFiles; card: Card; at: Point; zoom: number }) {
  const { board, files, card, at, zoom } = props;
  const terminals = useApp().terminals;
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
  const Icon = { chat: ConversationIcon, agent: SubagentIcon, terminal: TerminalIcon, file: FileIcon }[card.kind];
  const forget = (l: CanvasBoard["layout"]["value"]) => {
    const positions = { ...l.positions };
    delete positions[card.id];
    return { ...l, positions, pinned: l.pinned.filter((x) => x !== card.id), collapsed: l.collapsed.filter((x) => x !== card.id) };
  };
  return (
    <article class={`card canvas-card${pinned ? " pinned" : ""}`} data-card={card.id} tabIndex={0} onKeyDown={onKey} style={{ left: `${at.x}px`, top: `${at.y}px`, width: `${CARD_WIDTH}px` }}>
      <header class="canvas-card-head" onPointerDown={onHeadDown}>
        <IconButton
          icon={collapsed ? ChevronRightIcon : ChevronDownIcon}
          label={collapsed ? T.expand : T.collapse}
          onClick={() => board.change((l) => ({ ...l, collapsed: toggled(l.collapsed, card.id) }))}
        />
        <Icon class="icon-sm" aria-hidden />
        <span class="canvas-card-title" title={card.path ?? card.title}>
          {card.title}
        </span>
        {card.status && <Badge>{statusText(card)}</Badge>}
        <IconButton
          icon={PinIcon}
          label={pinned ? T.unpin : T.pin}
          pressed={pinned}
          data={{ action: "pin-card" }}
          onClick={() => board.change((l) => ({ ...l, pinned: toggled(l.pinned, card.id) }))}
        />
        {card.removable && <IconButton icon={CloseIcon} label={T.removeFile} data={{ action: "remove-card" }} onClick={() => board.change(forget)} />}
      </header>
      {!collapsed && (
        <div class={`canvas-card-body canvas-card-${card.kind}`}>
          {card.entry ? (
            <Suspense fallback={null}>
              <TerminalView terminals={terminals} entry={card.entry} onKey={() => {}} />
            </Suspense>
          ) : card.path ? (
            <FileCardBody files={files} path={card.path} />
          ) : card.summary ? (
            <ChatSummaryView summary={card.summary} />
          ) : (
            <p class="muted">{card.detail}</p>
          )}
        </div>
      )}
    </article>
  );
}
