// The composer: the message box with send, steer, queue and abort, the
// queued messages, attached images, the "/" menu, editing the last message
// and the pickers.

import { useEffect, useRef, useState } from "preact/hooks";
import { IconButton } from "../../design/components";
import { AttachImageIcon, CloseIcon, EditIcon, PromoteIcon, SendIcon, SideQuestionIcon, StoppedIcon } from "../../design/icons";
import { IMAGE_TYPES, readImages, type ImageFile } from "../../engine/images";
import { filterCommands, menuQuery, type MenuCommand } from "../../engine/slash-commands";
import { errorText } from "../../platform/errors";
import type { ImagePayload } from "../../rpc/messages";
import type { App } from "../../state/boot";
import type { ConversationTab } from "../../state/tab";
import { VIEW_TEXTS as T } from "../texts";
import { CommandMenu } from "./command-menu";
import { composerAction } from "./keys";
import { Pickers } from "./pickers";
import { ComposerVoice } from "../voice";
import { imageSrc } from "./rows";
import { CONV_VIEW_TEXTS as C } from "./texts";

export function Composer(props: { app: App; tab: ConversationTab; sideOpen?: boolean; onSide?: () => void }) {
  const { app, tab } = props;
  const [text, setText] = useState("");
  const [error, setError] = useState<string | undefined>();
  const [images, setImages] = useState<ImagePayload[]>([]);
  const [refused, setRefused] = useState<string[]>([]);
  const [editing, setEditing] = useState(false);
  const [commands, setCommands] = useState<MenuCommand[] | undefined>();
  const [selected, setSelected] = useState(0);
  const [menuClosed, setMenuClosed] = useState(false);
  const streaming = tab.status === "running";
  const ref = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  useEffect(() => ref.current?.focus(), [tab.id]);

  // A focus that was in a card that has gone (an answered approval) comes back here.
  const questions = tab.pending.length;
  useEffect(() => {
    const active = document.activeElement;
    if (!active || active === document.body || !active.isConnected) ref.current?.focus();
  }, [questions]);

  const query = menuClosed ? undefined : menuQuery(text);
  const menuOpen = query !== undefined && !tab.readOnly;
  const menuItems = commands && query !== undefined ? filterCommands(commands, query) : undefined;
  useEffect(() => {
    if (!menuOpen || commands) return;
    let live = true;
    app.conversations.commands(tab.id).then(
      (list) => live && setCommands(list),
      () => live && setCommands([]),
    );
    return () => {
      live = false;
    };
  }, [menuOpen, tab.id]);
  useEffect(() => setSelected(0), [query]);

  const run = (p: Promise<unknown>) => p.catch((err: unknown) => setError(errorText(err)));
  // A message that could not go out comes back into the box, unless something new was typed.
  const keep = (message: string, imgs: ImagePayload[]) => {
    setText((current) => (current.trim() ? current : message));
    if (imgs.length) setImages((current) => (current.length ? current : imgs));
  };
  // The box's own value: keys typed faster than a render must not send an older text.
  const current = () => ref.current?.value ?? text;
  const submit = (how: "send" | "steer" | "queue") => {
    const message = current().trim();
    if (!message) return;
    const imgs = images;
    setText("");
    setImages([]);
    setRefused([]);
    setError(undefined);
    setMenuClosed(false);
    if (editing) {
      app.conversations.editLast(tab.id, message, imgs).then(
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
    if (how === "send") void app.conversations.send(tab.id, message, imgs).catch(() => keep(message, imgs));
    else
      void app.conversations.request(tab.id, how === "steer" ? "steer" : "follow_up", withImages).catch((err: unknown) => {
        keep(message, imgs);
        setError(errorText(err));
      });
  };
  const sendNow = (message: string) => void run(app.conversations.sendNow(tab.id, message));
  const promote = (message: string) => void run(app.conversations.promote(tab.id, message));
  const abort = () => void run(app.conversations.request(tab.id, "abort"));
  const startEdit = () => {
    const last = app.conversations.lastUserText(tab.id);
    if (last === undefined) return;
    setEditing(true);
    setText(last);
    setError(undefined);
    ref.current?.focus();
  };
  const cancelEdit = () => {
    setEditing(false);
    setText("");
  };
  const pick = (c: MenuCommand) => {
    setText(`/${c.name} `);
    setMenuClosed(false);
    ref.current?.focus();
  };
  const attach = async (files: ImageFile[]) => {
    if (files.length === 0) return;
    const read = await readImages(files);
    if (read.images.length) setImages((cur) => [...cur, ...read.images]);
    setRefused(read.refused);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (menuOpen && menuItems && !e.isComposing) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const n = menuItems.length;
        if (n) setSelected((i) => (i + (e.key === "ArrowDown" ? 1 : n - 1)) % n);
        return;
      }
      if ((e.key === "Enter" || e.key === "Tab") && !e.shiftKey && menuItems[selected]) {
        e.preventDefault();
        pick(menuItems[selected]!);
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        setMenuClosed(true);
        return;
      }
    }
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
  const onPaste = (e: ClipboardEvent) => {
    const files = Array.from(e.clipboardData?.files ?? []);
    if (files.length === 0) return;
    e.preventDefault();
    void attach(files);
  };
  const onDrop = (e: DragEvent) => {
    const files = Array.from(e.dataTransfer?.files ?? []);
    if (files.length === 0) return;
    e.preventDefault();
    void attach(files);
  };
  const queued = [...tab.queue.steering.map((m) => ({ m, steering: true })), ...tab.queue.followUp.map((m) => ({ m, steering: false }))];
  const canEdit = !streaming && !editing && !tab.readOnly && tab.items.some((r) => r.kind === "user");
  return (
    <div class="composer">
      {queued.length > 0 && (
        <ul class="queued">
          {queued.map((q, i) => (
            <li key={i} data-queue={q.steering ? "steering" : "followUp"}>
              <span class="muted">{T.queued}:</span> <span class="queued-text">{q.m}</span>
              {q.steering ? (
                <button type="button" class="btn btn-ghost btn-sm" data-action="send-now" onClick={() => sendNow(q.m)}>
                  {T.sendNow}
                </button>
              ) : (
                <button type="button" class="btn btn-ghost btn-sm" data-action="promote" onClick={() => promote(q.m)}>
                  <PromoteIcon class="icon-sm" aria-hidden />
                  {C.promote}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {error && <p class="error">{error}</p>}
      {refused.map((r) => (
        <p key={r} class="error" role="alert" data-refused-image>
          {r}
        </p>
      ))}
      {editing && (
        <div class="composer-editing muted">
          <EditIcon class="icon-sm" aria-hidden />
          {C.editing}
          <IconButton icon={CloseIcon} label={C.cancelEdit} onClick={cancelEdit} />
        </div>
      )}
      {menuOpen && <CommandMenu items={menuItems} selected={selected} onPick={pick} />}
      <div class="composer-box" onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
        {images.length > 0 && (
          <div class="attached-images">
            {images.map((img, i) => (
              <div key={i} class="thumb" data-attached-image>
                <img src={imageSrc(img)} alt={C.image} />
                <IconButton icon={CloseIcon} label={C.removeImage} class="thumb-remove" onClick={() => setImages((cur) => cur.filter((_, j) => j !== i))} />
              </div>
            ))}
          </div>
        )}
        <textarea
          ref={ref}
          rows={3}
          value={text}
          disabled={tab.readOnly}
          placeholder={streaming ? T.placeholderStreaming : T.placeholder}
          onInput={(e) => {
            setText(e.currentTarget.value);
            setMenuClosed(false);
          }}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
        />
        <div class="composer-actions">
          <Pickers app={app} tab={tab} />
          <ComposerVoice app={app} tabId={tab.id} text={text} setText={setText} />
          <IconButton icon={AttachImageIcon} label={C.attachImage} disabled={tab.readOnly} data={{ action: "attach-image" }} onClick={() => fileInput.current?.click()} />
          <input
            ref={fileInput}
            type="file"
            accept={IMAGE_TYPES.join(",")}
            multiple
            hidden
            onChange={(e) => {
              const files = Array.from(e.currentTarget.files ?? []);
              e.currentTarget.value = "";
              void attach(files);
            }}
          />
          {props.onSide && !tab.readOnly && (
            <IconButton icon={SideQuestionIcon} label={C.sideQuestion} pressed={props.sideOpen} data={{ action: "side-question" }} onClick={props.onSide} />
          )}
          {canEdit && <IconButton icon={EditIcon} label={C.editLast} data={{ action: "edit-last" }} onClick={startEdit} />}
          <span class="composer-spacer" />
          {streaming && (
            <button type="button" class="btn btn-sm" onClick={abort}>
              <StoppedIcon class="icon-sm" aria-hidden />
              {T.abort}
            </button>
          )}
          <button type="button" class="btn btn-sm btn-primary" disabled={!text.trim() || tab.readOnly} onClick={() => submit(streaming ? "steer" : "send")}>
            <SendIcon class="icon-sm" aria-hidden />
            {streaming ? T.steer : T.send}
          </button>
        </div>
      </div>
    </div>
  );
}
