import { useEffect, useRef, useState, type RefObject } from 'react';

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

/**
 * Starts the video each time its source arrives. The window's player does not
 * start a blob source by the autoplay attribute alone, but does when asked.
 */
export function usePlayWhenSourceArrives(src: string | undefined): RefObject<HTMLVideoElement | null> {
  const video = useRef<HTMLVideoElement | null>(null);
  useEffect(() => {
    if (src === undefined || !video.current) return;
    // A refusal (no sound output allowed, say) leaves the controls to the user.
    video.current.play()?.catch(() => {});
  }, [src]);
  return video;
}
