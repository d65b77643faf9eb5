// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { render } from "preact";
import { useRef } from "preact/hooks";
import { act } from "preact/test-utils";
import { useReturnFocus } from "../../src/design/return-focus";

function Panel() {
  const box = useRef<HTMLDivElement>(null);
  useReturnFocus(box);
  return (
    <div ref={box}>
      <input data-id="inside" />
      <button type="button" data-id="close">
        ×
      </button>
    </div>
  );
}

function Page({ open }: { open: boolean }) {
  return (
    <div>
      <button type="button" data-id="opener">
        Estatísticas
      </button>
      <button type="button" data-id="other">
        Outro
      </button>
      {open && <Panel />}
    </div>
  );
}

let root: HTMLElement;
afterEach(() => {
  render(null, root);
  root.remove();
});

const el = (id: string) => root.querySelector(`[data-id="${id}"]`) as HTMLElement;

describe("focus after a view closes", () => {
  it.each([
    ["its × had the focus", "close", "opener"],
    ["a field inside it had the focus (Esc)", "inside", "opener"],
    ["the user had moved on to another control", "other", "other"],
  ])("when %s (focus on %s), it then goes to %s", async (_what, focused, expected) => {
    root = document.createElement("div");
    document.body.appendChild(root);
    await act(async () => render(<Page open={false} />, root));
    el("opener").focus();
    await act(async () => render(<Page open={true} />, root));
    el(focused).focus();
    await act(async () => render(<Page open={false} />, root));
    expect(document.activeElement).toBe(el(expected));
  });
});
