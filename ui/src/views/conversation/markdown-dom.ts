// Puts rendered Markdown blocks into an element and keeps them there: a reply
// that grows while it streams re-parses only the blocks that changed, and the
// finished ones stay the same nodes. The nodes are made by the HTML parser and
// removed by ranges, so no script object ever points at them: removed, they
// are freed at once instead of waiting for the script engine's collector.

interface Shown {
  blocks: readonly string[];
  /** Whether each block made exactly one node (what the renderer makes). */
  oneNodeEach: boolean;
}

const shown = new WeakMap<Element, Shown>();

function removeFrom(el: Element, index: number) {
  if (index === 0) {
    el.textContent = "";
    return;
  }
  const range = document.createRange();
  range.setStart(el, index);
  range.setEnd(el, el.childNodes.length);
  range.deleteContents();
}

/** Shows `blocks` (one element of HTML each) in `el`, keeping the nodes of the unchanged leading ones. */
export function showBlocks(el: Element, blocks: readonly string[]) {
  const prev = shown.get(el);
  let same = 0;
  if (prev?.oneNodeEach) {
    const max = Math.min(prev.blocks.length, blocks.length);
    while (same < max && prev.blocks[same] === blocks[same]) same++;
    if (same === blocks.length && same === prev.blocks.length) return;
  }
  removeFrom(el, same);
  const tail = blocks.slice(same);
  if (tail.length) el.insertAdjacentHTML("beforeend", tail.join(""));
  shown.set(el, { blocks, oneNodeEach: el.childNodes.length === blocks.length });
}

/** Drops what `el` shows: called as it leaves the page, so its nodes go with it. */
export function releaseBlocks(el: Element) {
  el.textContent = "";
  shown.delete(el);
}
