// Keyboard focus for the page's modal dialogs: it moves in when a dialog opens, Tab and Shift+Tab
// go round inside it, and it goes back when the dialog closes. Esc closes it as its Close or Cancel
// button would.
import type { RefObject } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

const TABBABLE = 'button, input, select, textarea, a[href], summary, [tabindex]';

function tabbables(dialog: HTMLElement): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (element) => element.tabIndex >= 0 && !element.matches(':disabled') && element.getClientRects().length > 0,
  );
}

function canTakeFocus(element: Element | null): element is HTMLElement {
  return (
    element instanceof HTMLElement &&
    element.isConnected &&
    !element.matches(':disabled') &&
    element.closest('[inert]') === null &&
    element.getClientRects().length > 0
  );
}

// The control that had the focus last. A dialog's own effect runs too late to ask: by then the
// form behind it is out of reach and the browser has taken the focus away from it.
let lastFocused: Element | null = null;
if (typeof document !== 'undefined') {
  document.addEventListener('focusin', (event) => {
    if (!(event.target as Element).closest('[role="dialog"]')) lastFocused = event.target as Element;
  });
}

/** The Start button, or Cancel while a job runs: the same place in panel 04. */
export function flashActionButton(): HTMLElement | null {
  return document.getElementById('flash-action');
}

export interface ModalFocusOptions {
  /** The element that takes the focus when the dialog opens. */
  initial: string;
  /** Where the focus goes on closing; without it, back to the control that had it before opening. */
  returnTo?: () => HTMLElement | null;
  /** What Esc does: the dialog's Close or Cancel. */
  onEscape?: () => void;
}

function cycle(dialog: HTMLElement, event: KeyboardEvent): void {
  const inside = tabbables(dialog);
  if (inside.length === 0) return;
  const first = inside[0];
  const last = inside[inside.length - 1];
  const active = document.activeElement;
  const outside = !dialog.contains(active);
  if (event.shiftKey && (outside || active === first)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (outside || active === last)) {
    event.preventDefault();
    first.focus();
  }
}

export function useModalFocus<T extends HTMLElement>(options: ModalFocusOptions): RefObject<T> {
  const ref = useRef<T>(null);
  const { initial, returnTo } = options;
  // The latest handler: the dialog re-renders with new props while its keys stay listened to.
  const escape = useRef(options.onEscape);
  escape.current = options.onEscape;
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return undefined;
    const opener = lastFocused;
    dialog.querySelector<HTMLElement>(initial)?.focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Tab') cycle(dialog, event);
      if (event.key === 'Escape' && escape.current) {
        event.preventDefault();
        escape.current();
      }
    };
    // A click on the backdrop or the window's own focus moves must not leave the focus behind it.
    const onFocusIn = (event: FocusEvent) => {
      if (!dialog.contains(event.target as Node)) tabbables(dialog)[0]?.focus();
    };
    document.addEventListener('keydown', onKeyDown, true);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('keydown', onKeyDown, true);
      document.removeEventListener('focusin', onFocusIn);
      // After this render, once the form is within reach again.
      queueMicrotask(() => {
        const wanted = returnTo?.() ?? null;
        const target = [wanted, opener, flashActionButton()].find(canTakeFocus);
        target?.focus();
      });
    };
    // Runs once per opening: a dialog is a new element each time it opens.
  }, []);
  return ref;
}
