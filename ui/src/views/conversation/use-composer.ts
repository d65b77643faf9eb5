// The composer's state and actions: the text, sending it (or steering,
// queueing, editing the last message), aborting, the queued messages, the
// keys of the box and where the focus goes.

import { useEffect, useRef, useState } from "preact/hooks";
import { withReturned } from "../../conversation/queue-return";
import type { MenuCommand } from "../../engine/slash-commands";
import { errorText } from "../../platform/errors";
import type { ImagePayload } from "../../rpc/messages";
import type { ConversationTab } from "../../state/tab";
import { useApp } from "../app-context";
import { composerAction } from "./keys";
import { CONV_VIEW_TEXTS as C } from "./texts";
import { useCommandMenu } from "./use-command-menu";
import { useImageAttachments } from "./use-image-attachments";

export interface QueuedMessage {
  m: string;
  steering: boolean;
}

/** The box takes the focus when its tab shows, and back from a card that has gone. */
function useComposerFocus(box: { readonly current: HTMLTextAreaElement | null }, tab: ConversationTab): void {
  useEffect(() => box.current?.focus(), [tab.id]);
  // A focus that was in a card that has gone (an answered approval) comes back here.
  const questions = tab.pending.length;
  useEffect(() => {
    const active = document.activeElement;
    if (!active || active === document.body || !active.isConnected) box.current?.focus();
  }, [questions]);
}

export function useComposer(tab: ConversationTab) {
  const app = useApp();
  const conversations = app.conversations;
  const [text, setText] = useState("");
  const [error, setError] = useState<string | undefined>();
  const [editing, setEditing] = useState(false);
  const attachments = useImageAttachments();
  const streaming = tab.status === "running";
  const box = useRef<HTMLTextAreaElement>(null);
  useComposerFocus(box, tab);
  const menu = useCommandMenu(tab, text);

  const run = (p: Promise<unknown>) => p.catch((err: unknown) => setError(errorText(err)));
  // A message that could not go out comes back into the box, unless something new was typed.
  const keep = (message: string, imgs: ImagePayload[]) => {
    setText((current) => (current.trim() ? current : message));
    attachments.restore(imgs);
  };
  // The box's own value: keys typed faster than a render must not send an older text.
  const current = () => box.current?.value ?? text;
  const submit = (how: "send" | "steer" | "queue") => {
    const message = current().trim();
    if (!message) return;
    const imgs = attachments.images;
    setText("");
    attachments.clear();
    setError(undefined);
    menu.reopen();
    if (editing) {
      conversations.editLast(tab.id, message, imgs).then(
        (outcome) => {
          if (outcome === "sent") setEditing(false);
          else {
            keep(message, imgs);
            setError(C.editCancelled);
          }
        },
        (err: unknown) => {
          keep(message, imgs);
          setError(errorText(err));
        },
      );
      return;
    }
    const withImages = imgs.length ? { message, images: imgs } : { message };
    // A failed send is told in the conversation itself; the text is kept.
    if (how === "send") void conversations.send(tab.id, message, imgs).catch(() => keep(message, imgs));
    else
      void conversations.request(tab.id, how === "steer" ? "steer" : "follow_up", withImages).catch((err: unknown) => {
        keep(message, imgs);
        setError(errorText(err));
      });
  };
  const abort = () => void run(conversations.stop(tab.id));
  // Queued texts a stop left unsent come back after what the box holds.
  const returned = tab.returned?.length ?? 0;
  useEffect(() => {
    if (returned === 0) return;
    const texts = conversations.takeReturned(tab.id);
    if (texts.length) setText((typed) => withReturned(box.current?.value ?? typed, texts));
  }, [returned, tab.id]);
  const startEdit = () => {
    const last = conversations.lastUserText(tab.id);
    if (last === undefined) return;
    setEditing(true);
    setText(last);
    setError(undefined);
    box.current?.focus();
  };
  const cancelEdit = () => {
    setEditing(false);
    setText("");
  };
  const pick = (c: MenuCommand) => {
    setText(`/${c.name} `);
    menu.reopen();
    box.current?.focus();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (menu.handleKey(e, pick)) return;
    if (e.key === "ArrowUp" && !e.isComposing && current() === "" && !streaming && !editing) {
      e.preventDefault();
      startEdit();
      return;
    }
    if (e.key === "Escape" && editing && !streaming) {
      e.preventDefault();
      cancelEdit();
      return;
    }
    const action = composerAction(e, streaming, current().trim() !== "");
    if (action === "send" || action === "steer" || action === "queue") {
      e.preventDefault();
      submit(action);
    } else if (action === "abort") {
      e.preventDefault();
      abort();
    }
  };
  const onInput = (value: string) => {
    setText(value);
    menu.reopen();
  };

  const queued: QueuedMessage[] = [...tab.queue.steering.map((m) => ({ m, steering: true })), ...tab.queue.followUp.map((m) => ({ m, steering: false }))];
  return {
    box,
    text,
    setText,
    error,
    editing,
    streaming,
    queued,
    canEdit: !streaming && !editing && !tab.readOnly && tab.items.some((r) => r.kind === "user"),
    attachments,
    menu,
    submit,
    abort,
    sendNow: (message: string) => void run(conversations.sendNow(tab.id, message)),
    promote: (message: string) => void run(conversations.promote(tab.id, message)),
    startEdit,
    cancelEdit,
    pick,
    onKeyDown,
    onInput,
  };
}
