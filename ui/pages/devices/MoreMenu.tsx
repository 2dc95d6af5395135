import { type ReactNode, useLayoutEffect, useRef, useState } from 'react';
import { menuPosition, menuWidth } from '../../operations/devicePage';

/** The "More" button and its menu: below the button, or above when it would leave the window; kept inside it. */
export function MoreMenu({ label, children }: { label: string; children: (close: () => void) => ReactNode }) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<{ left: number; top: number; above: boolean } | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    if (!open) return;
    const placeMenu = () => {
      if (!button.current || !panel.current) return;
      const rect = button.current.getBoundingClientRect();
      setPlace(menuPosition(rect, panel.current.offsetHeight, { width: window.innerWidth, height: window.innerHeight }));
    };
    const outside = (event: MouseEvent) => {
      const target = event.target as Node;
      if (!panel.current?.contains(target) && !button.current?.contains(target)) setOpen(false);
    };
    placeMenu();
    window.addEventListener('resize', placeMenu);
    window.addEventListener('scroll', placeMenu, true);
    document.addEventListener('mousedown', outside);
    return () => {
      window.removeEventListener('resize', placeMenu);
      window.removeEventListener('scroll', placeMenu, true);
      document.removeEventListener('mousedown', outside);
    };
  }, [open]);

  return (
    <div className="kv-menu">
      <button ref={button} type="button" className="kv-button" aria-expanded={open} onClick={() => setOpen((v) => !v)} data-testid="more-menu">
        {label}
      </button>
      {open && (
        <div
          ref={panel}
          className="kv-menu-panel kv-menu-floating"
          role="menu"
          style={{ width: menuWidth, left: place?.left ?? 0, top: place?.top ?? 0, visibility: place ? 'visible' : 'hidden' }}
          data-placement={place?.above ? 'above' : 'below'}
          data-testid="more-menu-panel"
        >
          {children(() => setOpen(false))}
        </div>
      )}
    </div>
  );
}
