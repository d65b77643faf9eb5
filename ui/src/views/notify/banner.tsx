// The banners of the always-on-top window: up to three items, newest first,
// a line counting the others, and the screen-reader line.

import { Badge, IconButton, type Tone } from "../../design/components";
import { ApprovalIcon, CloseIcon, DictationIcon, DoneIcon, ErrorIcon, InfoIcon, SendIcon } from "../../design/icons";
import type { BannerStore } from "../../notify/banner";
import type { NotifyItem } from "../../notify/items";
import { NOTIFY_TEXTS as T } from "../../notify/texts";
import { renderMarkdown } from "../conversation/markdown";
import { relativeTime } from "../format";

const KIND_LOOK: Record<string, { tone: Tone; icon: typeof DoneIcon }> = {
  done: { tone: "success", icon: DoneIcon },
  permission: { tone: "warning", icon: ApprovalIcon },
  question: { tone: "accent", icon: ApprovalIcon },
  error: { tone: "danger", icon: ErrorIcon },
  subagent: { tone: "neutral", icon: InfoIcon },
};

export function BannerStack({ store }: { store: BannerStore }) {
  const shown = store.shown.value;
  const more = store.more.value;
  return (
    <section class="notify-stack" onMouseEnter={() => store.setHovered(true)} onMouseLeave={() => store.setHovered(false)}>
      {shown.map((item) => (
        <Banner key={item.id} store={store} item={item} />
      ))}
      {more > 0 && <div class="notify-more muted">{T.more(more)}</div>}
      <div class="notify-live" role="status" aria-live="polite">
        {store.announce.value}
      </div>
    </section>
  );
}

function Banner({ store, item }: { store: BannerStore; item: NotifyItem }) {
  const look = KIND_LOOK[item.kind] ?? KIND_LOOK.subagent!;
  const expanded = store.expanded.value.has(item.id);
  const leaving = store.leaving.value.has(item.id);
  const left = store.remaining.value[item.id];
  const sending = store.sending.value[item.id];
  const answering = store.answering.value.has(item.id);
  const progress = left === undefined ? undefined : left / Math.max(1, (item.seconds ?? 6) * 1000);
  const hasMore = !!(item.markdown || item.facts?.length);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      store.setFieldFocus(false);
      store.close(item.id);
    }
  };
  return (
    <article class={`card notify-banner${leaving ? " leaving" : ""}`} data-kind={item.kind} data-id={item.id} onKeyDown={onKeyDown}>
      <header class="notify-head">
        <Badge tone={look.tone} icon={look.icon}>
          {item.label}
        </Badge>
        <span class="notify-title">{item.title}</span>
        <time class="notify-time muted">{relativeTime(item.at ?? store.clock.value, store.clock.value)}</time>
        <IconButton icon={CloseIcon} label={T.close} onClick={() => store.close(item.id)} />
      </header>
      <button type="button" class="notify-body" onClick={() => store.press(item, "open")}>
        {item.body}
      </button>
      {item.detail && <pre class="notify-detail">{item.detail}</pre>}
      {item.meta && <div class="notify-meta muted">{item.meta}</div>}
      {expanded && item.markdown && <div class="notify-markdown" dangerouslySetInnerHTML={{ __html: renderMarkdown(item.markdown) }} />}
      {expanded && item.facts && (
        <dl class="notify-facts">
          {item.facts.map((f) => (
            <div key={f.label}>
              <dt class="muted">{f.label}</dt>
              <dd>{f.value}</dd>
            </div>
          ))}
        </dl>
      )}
      <div class="card-actions">
        {(item.actions ?? []).map((a) => (
          <button
            key={a.id}
            type="button"
            class={`btn btn-sm${a.tone === "primary" ? " btn-primary" : a.tone === "danger" ? " btn-danger" : ""}`}
            disabled={sending?.state === "sending"}
            onClick={() => store.press(item, a.id)}
          >
            {a.label}
          </button>
        ))}
        {hasMore && (
          <button type="button" class="btn btn-sm btn-ghost" aria-expanded={expanded} onClick={() => store.toggleExpanded(item.id)}>
            {expanded ? T.collapse : T.expand}
          </button>
        )}
      </div>
      {item.reply && <Field store={store} item={item} mode="reply" />}
      {answering && item.request && <Field store={store} item={item} mode="answer" />}
      {sending && <SendLine state={sending} />}
      {progress !== undefined && <div class="notify-countdown" style={{ transform: `scaleX(${progress})` }} />}
    </article>
  );
}

function Field({ store, item, mode }: { store: BannerStore; item: NotifyItem; mode: "reply" | "answer" }) {
  const text = store.fields.value[item.id] ?? "";
  const dictating = store.dictating.value[item.id];
  const secret = mode === "answer" && item.request?.secret === true;
  const submit = () => (mode === "reply" ? store.sendReply(item) : store.sendAnswer(item));
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      submit();
    }
  };
  const props = {
    class: "input",
    autocomplete: "off",
    placeholder: mode === "reply" ? T.replyPlaceholder : T.answerPlaceholder,
    "aria-label": mode === "reply" ? T.replyPlaceholder : T.answerPlaceholder,
    value: text,
    onInput: (e: Event) => store.setField(item.id, (e.currentTarget as HTMLInputElement).value),
    onFocus: () => store.setFieldFocus(true),
    onBlur: () => store.setFieldFocus(false),
    onKeyDown,
  };
  return (
    <div class="notify-field">
      {secret ? <input type="password" {...props} /> : <input type="text" {...props} />}
      {!secret && (
        <IconButton
          icon={DictationIcon}
          label={dictating ? T.stopDictation : T.dictate}
          pressed={!!dictating}
          class={dictating ? "on" : undefined}
          onClick={() => store.dictate(item, dictating ? "stop" : "start")}
        />
      )}
      <IconButton icon={SendIcon} label={T.send} onClick={submit} disabled={!text.trim()} />
    </div>
  );
}

function SendLine({ state }: { state: NonNullable<BannerStore["sending"]["value"][string]> }) {
  if (state.state === "sending") return <div class="notify-status muted">{T.sending}</div>;
  return (
    <div class={`notify-status${state.state === "failed" ? " failed" : " sent"}`} role={state.state === "failed" ? "alert" : undefined}>
      {state.text}
    </div>
  );
}
