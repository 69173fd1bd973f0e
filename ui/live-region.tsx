import { useEffect } from 'react';
import { create } from 'zustand';

interface Announcement {
  text: string;
  /** Counts announcements, so that the same line said twice is a new node and is read again. */
  serial: number;
}

const useAnnouncement = create<Announcement>(() => ({ text: '', serial: 0 }));

/** Says a short line through the page's one polite status region. */
export function announce(text: string): void {
  useAnnouncement.setState((s) => ({ text, serial: s.serial + 1 }));
}

/** Says `text` once when the calling view is shown. */
export function useAnnounceOnShow(text: string): void {
  useEffect(() => announce(text), [text]);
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
