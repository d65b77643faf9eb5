// The primitives that need markup of their own; the rest are classes of
// primitives.css on plain elements.
import type { ComponentChildren } from "preact";
import type { LucideIcon } from "lucide-preact";

type IconComponent = LucideIcon;

export function IconButton(props: { icon: IconComponent; label: string; onClick?: () => void; class?: string; disabled?: boolean; pressed?: boolean; data?: Record<string, string> }) {
  const Icon = props.icon;
  const data: Record<string, string> = {};
  for (const [k, v] of Object.entries(props.data ?? {})) data[`data-${k}`] = v;
  return (
    <button
      type="button"
      class={`icon-btn${props.class ? ` ${props.class}` : ""}`}
      title={props.label}
      aria-label={props.label}
      aria-pressed={props.pressed}
      disabled={props.disabled}
      onClick={props.onClick}
      {...data}
    >
      <Icon class="icon-sm" aria-hidden strokeWidth={2} />
    </button>
  );
}

export type Tone = "neutral" | "accent" | "success" | "warning" | "danger";

export function Badge({ tone = "neutral", icon: Icon, children }: { tone?: Tone; icon?: IconComponent; children: ComponentChildren }) {
  return (
    <span class={`badge${tone === "neutral" ? "" : ` badge-${tone}`}`}>
      {Icon && <Icon class="icon-sm" aria-hidden strokeWidth={2} />}
      {children}
    </span>
  );
}

export function EmptyState(props: { icon: IconComponent; title: string; children?: ComponentChildren; facts?: ComponentChildren; actions?: ComponentChildren }) {
  const Icon = props.icon;
  return (
    <div class="empty-state" role="status">
      <Icon class="empty-state-icon" aria-hidden strokeWidth={1.5} />
      <div class="empty-state-title">{props.title}</div>
      {props.facts && <div class="empty-state-facts">{props.facts}</div>}
      {props.children && <div>{props.children}</div>}
      {props.actions && <div class="empty-state-actions">{props.actions}</div>}
    </div>
  );
}
