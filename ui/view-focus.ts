import { useCallback, useEffect, useId, useRef } from 'react';

/** True while the user is typing in a field: a view that appears elsewhere must not take the caret away. */
function typingInField(): boolean {
  const active = document.activeElement;
  if (active instanceof HTMLTextAreaElement) return true;
  return active instanceof HTMLInputElement && TEXT_INPUTS.has(active.type);
}

const TEXT_INPUTS = new Set(['text', 'password', 'email', 'search', 'tel', 'url', 'number']);

/**
 * Moves focus to a view's region when the view is shown, and again when
 * `view` changes, so that keyboard and screen-reader users land where the new
 * content starts. The region is named by the view's heading (`titleId`) and
 * described by its lead text (`leadId`): screen readers say both on arrival,
 * where some skip a focused heading. Spread `region` on the view's root; a
 * view without lead text says so with `lead: false`.
 */
export function useViewFocus({ view = '', lead = true }: { view?: string; lead?: boolean } = {}) {
  const ref = useRef<HTMLElement>(null);
  const titleId = useId();
  const leadId = useId();
  useEffect(() => {
    if (ref.current && !typingInField()) ref.current.focus();
  }, [view]);
  return {
    region: { ref, tabIndex: -1, 'aria-labelledby': titleId, 'aria-describedby': lead ? leadId : undefined },
    titleId,
    leadId,
  };
}

export type ViewFocus = ReturnType<typeof useViewFocus>;

/**
 * Tells screen readers again which element has focus when the window comes
 * back to the front: WebKitGTK reports the window, not the element that kept
 * the focus inside the page. The element gives up the focus and takes it back
 * once the page has been drawn in between; WebKitGTK says nothing of the two
 * when they fall into one update.
 */
export function useFocusRestatedOnReturn(): void {
  useEffect(() => {
    let frame = 0;
    function restate() {
      const active = document.activeElement;
      if (!(active instanceof HTMLElement) || active === document.body) return;
      active.blur();
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        frame = requestAnimationFrame(() => {
          // Unless the user has put the focus somewhere else meanwhile.
          if (active.isConnected && document.activeElement === document.body) active.focus({ preventScroll: true });
        });
      });
    }
    window.addEventListener('focus', restate);
    return () => {
      window.removeEventListener('focus', restate);
      cancelAnimationFrame(frame);
    };
  }, []);
}

/**
 * The key and ref of a control that is made anew whenever `words` change:
 * everything a screen reader says of it, its name and its description.
 * WebKitGTK tells screen readers a control's name and description as the
 * control appears and nothing of a later change, so they would go on reading
 * the old ones. The new control takes the focus when the old one had it.
 */
export function useRenewedOnChange(words: string | null) {
  const focusPasses = useRef(false);
  const ref = useCallback((node: HTMLElement | null) => {
    if (!node) return;
    if (focusPasses.current) node.focus({ preventScroll: true });
    focusPasses.current = false;
    // Runs while the old control is still in the page.
    return () => {
      focusPasses.current = document.activeElement === node;
    };
  }, []);
  return { key: words ?? '', ref };
}
