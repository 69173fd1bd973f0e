import { useEffect, useState } from 'react';

/**
 * The address a <video> element can play for a video source. The window's web
 * view does not hand the page's own scheme (talvorin://) to its media player,
 * so a kept video is read through fetch, which that scheme serves, and played
 * from a blob; other addresses play as they are. Undefined while reading.
 */
export function usePlayableSource(url: string | null | undefined): string | undefined {
  const local = url != null && url.startsWith('talvorin:');
  const [blobUrl, setBlobUrl] = useState<{ from: string; url: string } | null>(null);

  useEffect(() => {
    if (!local || url == null) return;
    let cancelled = false;
    let made: string | null = null;
    void fetch(url)
      .then((answer) => (answer.ok ? answer.blob() : Promise.reject(new Error(String(answer.status)))))
      .then((blob) => {
        if (cancelled) return;
        made = URL.createObjectURL(blob);
        setBlobUrl({ from: url, url: made });
      })
      .catch(() => {
        // The file went away or could not be read: nothing to play.
      });
    return () => {
      cancelled = true;
      if (made) URL.revokeObjectURL(made);
    };
  }, [local, url]);

  if (url == null) return undefined;
  if (!local) return url;
  return blobUrl?.from === url ? blobUrl.url : undefined;
}

/**
 * The first source a view was given, kept for as long as it shows the same
 * video: a copy kept while the video plays is taken the next time the view
 * opens, rather than starting the playback over.
 */
export function useSteadySource(candidate: string | undefined, videoKey: string): string | undefined {
  const [held, setHeld] = useState<{ key: string; src: string } | null>(null);
  useEffect(() => {
    if (candidate !== undefined && held?.key !== videoKey) setHeld({ key: videoKey, src: candidate });
  }, [candidate, videoKey, held]);
  return held?.key === videoKey ? held.src : candidate;
}
