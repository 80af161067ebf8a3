// Takes the form out of reach while a page dialog covers it. Not with `inert`: WebKitGTK drops the
// options of both lists from the accessibility tree under an inert form and never gives them back
// once it is reachable again, so a screen reader would find both lists empty for the rest of the
// session. Instead the form is hidden from assistive technology, and each of its controls leaves
// the keyboard's reach until the dialog closes; the dialog's backdrop keeps the pointer off it.
import type { RefObject } from 'preact';
import { useLayoutEffect } from 'preact/hooks';

const FOCUSABLE = 'button, input, select, textarea, a[href], summary, [tabindex]';
// The tabindex a control had before the form was covered, to give back; null for none.
const KEPT = 'data-covered-tabindex';

function takeOutOfReach(root: Element): void {
  const controls = [...(root.matches(FOCUSABLE) ? [root] : []), ...root.querySelectorAll(FOCUSABLE)];
  for (const control of controls) {
    if (control.hasAttribute(KEPT)) continue;
    control.setAttribute(KEPT, control.getAttribute('tabindex') ?? '');
    control.setAttribute('tabindex', '-1');
  }
}

function giveBack(root: Element): void {
  for (const control of root.querySelectorAll(`[${KEPT}]`)) {
    const kept = control.getAttribute(KEPT);
    if (kept) control.setAttribute('tabindex', kept);
    else control.removeAttribute('tabindex');
    control.removeAttribute(KEPT);
  }
}

/** While `covered`, the form under `form` can be neither read nor reached by the keyboard. */
export function useCoveredForm(form: RefObject<HTMLElement>, covered: boolean): void {
  // A layout effect: the form is reachable again before the closed dialog hands the focus back.
  useLayoutEffect(() => {
    const root = form.current;
    if (!covered || !root) return undefined;
    root.setAttribute('aria-hidden', 'true');
    takeOutOfReach(root);
    // Controls drawn while the dialog is open (Start in place of Cancel) stay out of reach too.
    const watcher = new MutationObserver((changes) => {
      for (const change of changes) {
        for (const added of change.addedNodes) if (added instanceof Element) takeOutOfReach(added);
      }
    });
    watcher.observe(root, { childList: true, subtree: true });
    return () => {
      watcher.disconnect();
      root.removeAttribute('aria-hidden');
      giveBack(root);
    };
  }, [covered]);
}
