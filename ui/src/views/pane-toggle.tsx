// The button at the tab strip's end that opens and closes a pane (files,
// terminals, canvas): its class and action are named after the pane.

import type { ComponentProps } from "preact";
import { IconButton } from "../design/components";

export function PaneToggle(props: { pane: string; icon: ComponentProps<typeof IconButton>["icon"]; label: string; open: boolean; onToggle: () => void }) {
  return <IconButton icon={props.icon} label={props.label} class={`${props.pane}-toggle`} pressed={props.open} data={{ action: `toggle-${props.pane}` }} onClick={props.onToggle} />;
}
