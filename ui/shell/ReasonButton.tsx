import { type ButtonHTMLAttributes, useId } from 'react';

// A button that cannot act now looks disabled and says why, on hover and on keyboard focus alike. It stays
// focusable (aria-disabled, not disabled), so a keyboard user can reach it and hear the reason.

interface Props extends ButtonHTMLAttributes<HTMLButtonElement> {
  /** Why the button cannot act; none: an ordinary button. */
  reason?: string;
}

/** The right edge a tip stays within: the window's, or that of the nearest box around it that scrolls or clips. */
function rightLimit(wrapper: HTMLElement): number {
  for (let box = wrapper.parentElement; box && box !== document.body; box = box.parentElement) {
    if (getComputedStyle(box).overflowX === 'visible') continue;
    return Math.min(document.documentElement.clientWidth, box.getBoundingClientRect().left + box.clientLeft + box.clientWidth);
  }
  return document.documentElement.clientWidth;
}

/**
 * Shows the tip under the button's left edge, or under its right one when it would otherwise leave the window or
 * the box it is shown in (a panel that scrolls on its own would scroll sideways, or cut it).
 */
function placeTip(wrapper: HTMLElement): void {
  const tip = wrapper.querySelector<HTMLElement>('.kv-reason-tip');
  if (!tip) return;
  tip.classList.add('kv-reason-tip-start');
  tip.classList.toggle('kv-reason-tip-start', tip.getBoundingClientRect().right <= rightLimit(wrapper));
}

export function ReasonButton({ reason, className = 'kv-button', onClick, children, ...rest }: Props) {
  const tipId = useId();
  if (!reason) {
    return (
      <button type="button" className={className} onClick={onClick} {...rest}>
        {children}
      </button>
    );
  }
  return (
    <span className="kv-reason" onMouseEnter={(event) => placeTip(event.currentTarget)} onFocus={(event) => placeTip(event.currentTarget)}>
      <button type="button" className={className} aria-disabled="true" aria-describedby={tipId} {...rest} title={undefined}>
        {children}
      </button>
      <span role="tooltip" id={tipId} className="kv-reason-tip">
        {reason}
      </span>
    </span>
  );
}
