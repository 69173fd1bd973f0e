import { useEffect, useRef, type RefObject } from 'react';
import { create } from 'zustand';
import { announceInWindow } from '../state/service';

interface Announcement {
  text: string;
  /** Counts announcements, so that the same line said twice is a new node and is read again. */
  serial: number;
}

const useAnnouncement = create<Announcement>(() => ({ text: '', serial: 0 }));

/** Hands a line to the window's screen reader; in a browser there is no host and nothing to do. */
function sayInWindow(text: string): void {
  announceInWindow(text).catch(() => {});
}

/** Says a short line through the page's one polite status region, and in the window through the host. */
export function announce(text: string): void {
  useAnnouncement.setState((s) => ({ text, serial: s.serial + 1 }));
  sayInWindow(text);
}

/** Says `text` once when the calling view is shown. */
export function useAnnounceOnShow(text: string): void {
  useEffect(() => announce(text), [text]);
}

/**
 * Says an alert's text in the window each time it changes. Browsers read
 * role="alert" themselves; WebKitGTK does not pass it on.
 */
export function useAlertInWindow(alert: RefObject<HTMLElement | null> | null): void {
  const said = useRef<string | null>(null);
  useEffect(() => {
    const text = alert?.current?.textContent?.trim() ?? '';
    if (text !== '' && text !== said.current) sayInWindow(text);
    said.current = text;
  });
}

/** The page's one polite status region, read by screen readers and not shown. */
export function LiveRegion() {
  const text = useAnnouncement((s) => s.text);
  const serial = useAnnouncement((s) => s.serial);
  return (
    <div role="status" className="visually-hidden">
      {text !== '' && <span key={serial}>{text}</span>}
    </div>
  );
}
