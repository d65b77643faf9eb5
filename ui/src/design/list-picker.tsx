// A drop-down list the page draws itself: the native <select> popup is placed
// by the web engine, which opens it downward even off the bottom of the
// screen. This one opens upward when there is no room below and never leaves
// the window.

import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { useListKeys } from "./list-keys";
import "./list-picker.css";

export interface PickerChoice {
  value: string;
  label: string;
}

/** Room kept between the list and the window's edge, and between the list and its button. */
const EDGE = 4;

export interface Placement {
  top: number;
  left: number;
  maxHeight: number;
  upward: boolean;
}

/**
 * Where a list of `size` goes for a button at `anchor` in a `view`: below when it
 * fits, else on the side with more room, shortened and clamped to stay inside.
 */
export function placeList(anchor: DOMRect, size: { width: number; height: number }, view: { width: number; height: number }): Placement {
  const below = view.height - anchor.bottom - EDGE * 2;
  const above = anchor.top - EDGE * 2;
  const upward = size.height > below && above > below;
  const maxHeight = Math.max(0, Math.min(size.height, upward ? above : below));
  let top = upward ? anchor.top - EDGE - maxHeight : anchor.bottom + EDGE;
  top = Math.max(EDGE, Math.min(top, view.height - EDGE - maxHeight));
  const left = Math.max(EDGE, Math.min(anchor.left, view.width - EDGE - size.width));
  return { top, left, maxHeight, upward };
}

let nextId = 0;

export function ListPicker(props: {
  label: string;
  value: string;
  choices: readonly PickerChoice[];
  /** Shown when no choice is current. */
  placeholder: string;
  onChoose: (value: string) => void;
  class?: string;
}) {
  const { label, value, choices } = props;
  const [id] = useState(() => `list-picker-${++nextId}`);
  const [open, setOpen] = useState(false);
  const [placement, setPlacement] = useState<Placement | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const current = choices.findIndex((c) => c.value === value);

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };
  const choose = (i: number) => {
    const choice = choices[i];
    close(true);
    if (choice && choice.value !== value) props.onChoose(choice.value);
  };
  const { active, setActive, show, onButtonKey, onListKey } = useListKeys({
    count: choices.length,
    start: current >= 0 ? current : 0,
    open: () => {
      setPlacement(null);
      pointer.current = null;
      setOpen(true);
    },
    choose,
    close,
  });

  // Measured once shown, so the list's own height decides the side.
  useLayoutEffect(() => {
    if (!open) return;
    const place = () => {
      const anchor = button.current!.getBoundingClientRect();
      const own = list.current!;
      own.style.maxHeight = "";
      const rect = own.getBoundingClientRect();
      setPlacement(placeList(anchor, { width: rect.width, height: own.scrollHeight || rect.height }, { width: window.innerWidth, height: window.innerHeight }));
    };
    place();
    window.addEventListener("resize", place);
    return () => window.removeEventListener("resize", place);
  }, [open]);

  // Focus once placed: a list still hidden from view cannot take it.
  const placed = placement !== null;
  useLayoutEffect(() => {
    if (open && placed) list.current?.focus();
  }, [open, placed]);

  useEffect(() => {
    if (open) list.current?.querySelector<HTMLElement>(`[data-index="${active}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [open, active, placement]);

  // The engine also sends a mouse move when the list opens or scrolls under a
  // resting pointer: only a pointer that really moved takes the highlight from the keys.
  const pointer = useRef<string | null>(null);
  const pointerMoved = (e: MouseEvent) => {
    const at = `${e.screenX},${e.screenY}`;
    const moved = pointer.current !== null && pointer.current !== at;
    pointer.current = at;
    return moved;
  };

  // Focus leaving the list (a click elsewhere) closes it without taking the focus back.
  const onListBlur = (e: FocusEvent) => {
    const to = e.relatedTarget as Node | null;
    if (!to || !list.current?.contains(to)) setOpen(false);
  };

  const shown = current >= 0 ? choices[current]!.label : props.placeholder;
  return (
    <span class={`list-picker ${props.class ?? ""}`}>
      <span id={`${id}-label`} class="list-picker-label" hidden>
        {label}
      </span>
      <button
        ref={button}
        type="button"
        class="select select-sm picker list-picker-button"
        id={`${id}-button`}
        // No tooltip while the list is open: the window's tooltip would cover its entries.
        title={open ? undefined : label}
        // Named "Raciocínio Médio": the list's name, then the shown choice.
        aria-labelledby={`${id}-label ${id}-button`}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={`${id}-list`}
        // While open the list keeps the focus, so this click closes it rather than reopening it.
        onMouseDown={(e) => open && e.preventDefault()}
        onClick={() => (open ? close(true) : show())}
        onKeyDown={onButtonKey}
      >
        {shown}
      </button>
      <ul
        ref={list}
        id={`${id}-list`}
        class="card list-picker-list"
        role="listbox"
        tabIndex={-1}
        aria-label={label}
        aria-activedescendant={open ? `${id}-${active}` : undefined}
        hidden={!open}
        data-placement={placement ? (placement.upward ? "up" : "down") : undefined}
        style={placement ? { top: `${placement.top}px`, left: `${placement.left}px`, maxHeight: `${placement.maxHeight}px` } : { visibility: "hidden" }}
        onKeyDown={onListKey}
        onBlur={onListBlur}
      >
        {choices.map((c, i) => (
          <li
            key={c.value}
            id={`${id}-${i}`}
            role="option"
            data-index={i}
            data-value={c.value}
            aria-selected={i === current}
            class={`list-row list-picker-option${i === active ? " active" : ""}${i === current ? " selected" : ""}`}
            // Keeps the focus in the list until the choice is made.
            onMouseDown={(e) => e.preventDefault()}
            onMouseMove={(e) => pointerMoved(e) && setActive(i)}
            onClick={() => choose(i)}
          >
            {c.label}
          </li>
        ))}
      </ul>
    </span>
  );
}
