// The composer: the message box with send, steer, queue and abort, the
// queued messages, attached images, the "/" menu, editing the last message
// and the pickers. Its state and actions are `useComposer`'s.

import { useRef } from "preact/hooks";
import { IconButton } from "../../design/components";
import { AttachImageIcon, CloseIcon, EditIcon, PromoteIcon, SendIcon, SideQuestionIcon, StoppedIcon } from "../../design/icons";
import { IMAGE_TYPES } from "../../engine/images";
import type { ConversationTab } from "../../state/tab";
import { VIEW_TEXTS as T } from "../texts";
import { CommandMenu } from "./command-menu";
import { Pickers } from "./pickers";
import { ComposerVoice } from "../voice";
import { imageSrc } from "./rows";
import { CONV_VIEW_TEXTS as C } from "./texts";
import { useComposer, type QueuedMessage } from "./use-composer";
import type { ImageAttachments } from "./use-image-attachments";
import "./composer.css";

export function Composer(props: { tab: ConversationTab; sideOpen?: boolean; onSide?: () => void }) {
  const { tab } = props;
  const c = useComposer(tab);
  const fileInput = useRef<HTMLInputElement>(null);
  const { attachments, menu, streaming } = c;
  return (
    <div class="composer">
      {c.queued.length > 0 && <QueuedList queued={c.queued} onSendNow={c.sendNow} onPromote={c.promote} />}
      {c.error && <p class="error">{c.error}</p>}
      {attachments.refused.map((r) => (
        <p key={r} class="error" role="alert" data-refused-image>
          {r}
        </p>
      ))}
      {c.editing && (
        <div class="composer-editing muted">
          <EditIcon class="icon-sm" aria-hidden />
          {C.editing}
          <IconButton icon={CloseIcon} label={C.cancelEdit} onClick={c.cancelEdit} />
        </div>
      )}
      {menu.open && <CommandMenu items={menu.items} selected={menu.selected} onPick={c.pick} />}
      <div class="composer-box" onDragOver={(e) => e.preventDefault()} onDrop={attachments.onDrop}>
        {attachments.images.length > 0 && <AttachedImages attachments={attachments} />}
        <textarea
          ref={c.box}
          rows={3}
          value={c.text}
          disabled={tab.readOnly}
          placeholder={streaming ? T.placeholderStreaming : T.placeholder}
          onInput={(e) => c.onInput(e.currentTarget.value)}
          onKeyDown={c.onKeyDown}
          onPaste={attachments.onPaste}
        />
        <div class="composer-actions">
          <Pickers tab={tab} />
          <ComposerVoice tabId={tab.id} text={c.text} setText={c.setText} />
          <IconButton icon={AttachImageIcon} label={C.attachImage} disabled={tab.readOnly} data={{ action: "attach-image" }} onClick={() => fileInput.current?.click()} />
          <input ref={fileInput} type="file" accept={IMAGE_TYPES.join(",")} multiple hidden onChange={(e) => attachments.onChosen(e.currentTarget)} />
          {props.onSide && !tab.readOnly && <IconButton icon={SideQuestionIcon} label={C.sideQuestion} pressed={props.sideOpen} data={{ action: "side-question" }} onClick={props.onSide} />}
          {c.canEdit && <IconButton icon={EditIcon} label={C.editLast} data={{ action: "edit-last" }} onClick={c.startEdit} />}
          <span class="composer-spacer" />
          {streaming && (
            <button type="button" class="btn btn-sm" onClick={c.abort}>
              <StoppedIcon class="icon-sm" aria-hidden />
              {T.abort}
            </button>
          )}
          <button type="button" class="btn btn-sm btn-primary" disabled={!c.text.trim() || tab.readOnly} onClick={() => c.submit(streaming ? "steer" : "send")}>
            <SendIcon class="icon-sm" aria-hidden />
            {streaming ? T.steer : T.send}
          </button>
        </div>
      </div>
    </div>
  );
}

function QueuedList({ queued, onSendNow, onPromote }: { queued: QueuedMessage[]; onSendNow: (m: string) => void; onPromote: (m: string) => void }) {
  return (
    <ul class="queued">
      {queued.map((q, i) => (
        <li key={i} data-queue={q.steering ? "steering" : "followUp"}>
          <span class="muted">{T.queued}:</span> <span class="queued-text">{q.m}</span>
          {q.steering ? (
            <button type="button" class="btn btn-ghost btn-sm" data-action="send-now" onClick={() => onSendNow(q.m)}>
              {T.sendNow}
            </button>
          ) : (
            <button type="button" class="btn btn-ghost btn-sm" data-action="promote" onClick={() => onPromote(q.m)}>
              <PromoteIcon class="icon-sm" aria-hidden />
              {C.promote}
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}

function AttachedImages({ attachments }: { attachments: ImageAttachments }) {
  return (
    <div class="attached-images">
      {attachments.images.map((img, i) => (
        <div key={i} class="thumb" data-attached-image>
          <img src={imageSrc(img)} alt={C.image} />
          <IconButton icon={CloseIcon} label={C.removeImage} class="thumb-remove" onClick={() => attachments.remove(i)} />
        </div>
      ))}
    </div>
  );
}
