import { useEffect, useRef } from 'react';

/** True while the user is typing in a field: a view that appears elsewhere must not take the caret away. */
function typingInField(): boolean {
  const active = document.activeElement;
  if (active instanceof HTMLTextAreaElement) return true;
  return active instanceof HTMLInputElement && TEXT_INPUTS.has(active.type);
}

const TEXT_INPUTS = new Set(['text', 'password', 'email', 'search', 'tel', 'url', 'number']);

/**
 * Moves focus to a view's heading when the view is shown, and again when
 * `view` changes, so that keyboard and screen-reader users land where the
 * new content starts. The heading needs tabIndex -1.
 */
export function useViewFocus<T extends HTMLElement = HTMLHeadingElement>(view = '') {
  const heading = useRef<T>(null);
  useEffect(() => {
    if (heading.current && !typingInField()) heading.current.focus();
  }, [view]);
  return heading;
}
