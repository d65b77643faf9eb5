// The few building blocks the sections share, on the design primitives:
// a labelled setting row, a switch, a row of choices and a number field.

import type { ComponentChildren } from "preact";
import { useEffect, useId, useRef } from "preact/hooks";

/** A setting's label names the fields and choices in its row that have no name of their own. */
export function Setting(props: { label: string; note?: string; children: ComponentChildren; name?: string }) {
  const id = useId();
  const control = useRef<HTMLDivElement>(null);
  useEffect(() => {
    for (const field of control.current?.querySelectorAll("input, select, textarea, [role=group]") ?? []) {
      if (!field.hasAttribute("aria-label") && !field.hasAttribute("aria-labelledby")) field.setAttribute("aria-labelledby", id);
    }
  });
  return (
    <div class="setting" data-setting={props.name}>
      <div class="setting-label">
        <span id={id}>{props.label}</span>
        {props.note && <span class="setting-note muted">{props.note}</span>}
      </div>
      <div class="setting-control" ref={control}>
        {props.children}
      </div>
    </div>
  );
}

/** `data` marks the input for callers that find it by their own attribute. */
export function Switch(props: { label: string; checked: boolean; onChange: (on: boolean) => void; name?: string; disabled?: boolean; data?: Record<string, string> }) {
  return (
    <label class="setting setting-switch" data-setting={props.name}>
      <span class="setting-label">{props.label}</span>
      <input
        type="checkbox"
        role="switch"
        class="switch"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
        {...props.data}
      />
    </label>
  );
}

/** A row of buttons of which one is pressed. */
export function Choice<V extends string | number>(props: {
  value: V | undefined;
  options: readonly (readonly [V, string])[];
  onChange: (v: V) => void;
  name?: string;
  disabled?: boolean;
  label?: string;
}) {
  return (
    <div class="choice" role="group" data-choice={props.name} aria-label={props.label}>
      {props.options.map(([v, label]) => (
        <button
          key={String(v)}
          type="button"
          class={`btn btn-sm${v === props.value ? " btn-primary" : ""}`}
          aria-pressed={v === props.value}
          data-value={String(v)}
          disabled={props.disabled}
          onClick={() => props.onChange(v)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export function options(labels: Record<string, string>): (readonly [string, string])[] {
  return Object.entries(labels);
}

/** A number field that commits on change (Enter or leaving it) and shows the stored value again. */
export function NumberField(props: { value: number; min: number; max: number; step?: number; onCommit: (text: string) => void; name?: string }) {
  return (
    <input
      type="number"
      class="input setting-number"
      min={props.min}
      max={props.max}
      step={props.step ?? 1}
      value={String(props.value)}
      data-field={props.name}
      onChange={(e) => {
        const input = e.currentTarget as HTMLInputElement;
        props.onCommit(input.value);
        // The store may have clamped it: show what is kept.
        input.value = String(props.value);
      }}
    />
  );
}

export function ErrorLine({ text }: { text: string | undefined }) {
  return text ? (
    <p class="error settings-error" role="alert">
      {text}
    </p>
  ) : null;
}
