// The pairing dialog: the QR code, the code to type unless only the QR works,
// the time left, then the phone's name and check code to allow or refuse, and
// how the pairing ended. Closing it cancels a pairing that is still open.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useFocusTrap } from "../../design/focus-trap";
import type { Pairing } from "../../remote/store";
import { countdown, qrPath, qrSide } from "../../remote/qr";
import { REMOTE_TEXTS as T } from "../../remote/texts";

export interface PairingDialogProps {
  pairing: Pairing;
  now: () => number;
  onClose(): void;
  onAnswer(allow: boolean): void;
}

export function PairingDialog({ pairing, now, onClose, onAnswer }: PairingDialogProps): JSX.Element {
  const { begin, confirm, outcome } = pairing;
  const [clockNow, setClockNow] = useState(now());
  useEffect(() => {
    const timer = setInterval(() => setClockNow(now()), 1000);
    return () => clearInterval(timer);
  }, [now]);
  const left = countdown(begin.expiresInMs, pairing.at, clockNow);
  const side = qrSide(begin.qrSize);
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box);
  return (
    <div ref={box} tabIndex={-1} class="dialog remote-pairing" role="dialog" aria-modal="true" aria-label={T.pairingTitle} data-remote="pairing" onKeyDown={(e) => e.key === "Escape" && onClose()}>
      <h2 class="dialog-title">{confirm ? T.confirmTitle : T.pairingTitle}</h2>
      {confirm ? (
        <PairConfirmBody name={confirm.name} check={confirm.check} onAnswer={onAnswer} />
      ) : outcome !== undefined ? (
        <p data-remote="outcome">{T.outcome[outcome] ?? T.outcomeOther(outcome)}</p>
      ) : (
        <>
          <p class="muted">{T.pairingScan}</p>
          <svg class="remote-qr" data-remote="qr" viewBox={`0 0 ${side} ${side}`} width={side * 6} height={side * 6} shape-rendering="crispEdges" role="img" aria-label={T.pairingTitle}>
            <rect width={side} height={side} fill="#ffffff" />
            <path d={qrPath(begin.qrModules, begin.qrSize)} fill="#000000" />
          </svg>
          {!begin.qrOnly && (
            <p>
              {T.pairingCode}{" "}
              <strong class="kbd" data-remote="code">
                {begin.display}
              </strong>
            </p>
          )}
          <p class="muted" data-remote="countdown">
            {left.left > 0 ? T.pairingLeft(left.clock) : T.pairingExpiredLeft}
          </p>
        </>
      )}
      {!confirm && (
        <div class="dialog-actions">
          <button type="button" class="btn" data-remote="close" onClick={onClose}>
            {T.close}
          </button>
        </div>
      )}
    </div>
  );
}

function PairConfirmBody({ name, check, onAnswer }: { name: string; check: string; onAnswer(allow: boolean): void }) {
  const refuse = useRef<HTMLButtonElement>(null);
  // Refusing is what a stray Enter does.
  useEffect(() => refuse.current?.focus(), []);
  return (
    <>
      <p>{T.confirmBody(name)}</p>
      <p class="muted">{T.confirmCheck}</p>
      <p>
        <strong class="kbd" data-remote="check">
          {check}
        </strong>
      </p>
      <div class="dialog-actions">
        <button ref={refuse} type="button" class="btn" data-remote="refuse" onClick={() => onAnswer(false)}>
          {T.refuse}
        </button>
        <button type="button" class="btn btn-primary" data-remote="allow" onClick={() => onAnswer(true)}>
          {T.allow}
        </button>
      </div>
    </>
  );
}
