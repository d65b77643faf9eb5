import { describe, expect, it } from "vitest";
import { emptyTab, markStop, stepFrames, withReturned, type TabState } from "../../src/conversation";
import type { Frame } from "../../src/rpc/messages";

const queue = (followUp: string[], steering: string[] = []): Frame => ({ type: "queue_update", steering, followUp });
const user = (id: string, text: string): Frame => ({ type: "message_start", messageId: id, message: { role: "user", content: [{ type: "text", text }] } });
const agentEnd: Frame = { type: "agent_end", isTerminal: true };
const settled: Frame = { type: "session_settled" };

// A turn running with two messages queued (one steering, one follow-up).
function running(): TabState {
  return stepFrames({ ...emptyTab() }, [{ type: "agent_start" }, queue(["depois"], ["agora"])], 1000);
}

const notices = (t: TabState) => t.items.filter((r) => r.kind === "notice").map((r) => (r.kind === "notice" ? r.text : ""));

describe("queued texts on a stop", () => {
  it.each([
    // The agent drops its queue on the stop, as the stand-in does.
    ["dropped before the turn ends", [queue([]), agentEnd, settled], ["agora", "depois"]],
    // Emptied only after agent_end: still caught when the session settles.
    ["dropped after the turn ends", [agentEnd, queue([]), settled], ["agora", "depois"]],
    // The agent keeps its queue: the texts are still shown queued, nothing comes back.
    ["kept by the agent", [agentEnd, settled], []],
    // One of them went out as a message before the stop took hold.
    ["one sent before the stop took", [queue(["depois"]), user("u1", "agora"), queue([]), agentEnd, settled], ["depois"]],
  ] as const)("%s", (_name, frames, back) => {
    const stopped = markStop(running(), 2000);
    const end = stepFrames(stopped, [...frames], 3000);
    expect(end.returned ?? []).toEqual(back);
    expect(end.stopped).toBeUndefined();
    expect(notices(end)).toEqual(
      back.length === 0
        ? []
        : [back.length === 1 ? "A mensagem da fila não foi enviada e voltou para a caixa de texto." : `As ${back.length} mensagens da fila não foram enviadas e voltaram para a caixa de texto.`],
    );
  });

  it("gives nothing back when no stop was asked: the agent took the queue itself", () => {
    const end = stepFrames(running(), [queue(["depois"]), user("u1", "agora"), queue([]), user("u2", "depois"), agentEnd, settled], 3000);
    expect(end.returned).toBeUndefined();
    expect(notices(end)).toEqual([]);
  });

  it("puts the texts after what the composer holds", () => {
    expect(withReturned("", ["um", "dois"])).toBe("um\n\ndois");
    expect(withReturned("já escrito \n", ["um"])).toBe("já escrito\n\num");
  });
});
