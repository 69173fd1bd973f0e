// The request cache of the page. Reads are repeated once after 1 s, fresh for
// 30 s, discarded 5 min after the last view stops observing them, never
// fetched again because the window regains focus, and wait (paused) while
// the network is away. Actions are sent once and wait for the network too.
//
// Network and visibility: the cache counts the network as present until the
// first "offline" event and follows the "online"/"offline" events from then
// on; a hidden page pauses repeats and polling ticks (visibilitychange),
// while becoming visible fetches nothing by itself.

import { QueryClient, focusManager, onlineManager } from '@tanstack/react-query';

export const RETRY_DELAY_MS = 1000;
export const FRESH_FOR_MS = 30_000;
export const DISCARD_AFTER_MS = 5 * 60_000;

let wired = false;

/** Connects the cache to the page's online/offline events and its visibility, once per page. */
export function wireNetworkAndVisibility(): void {
  if (wired) return;
  wired = true;
  onlineManager.setEventListener((setOnline) => {
    const online = () => setOnline(true);
    const offline = () => setOnline(false);
    window.addEventListener('online', online);
    window.addEventListener('offline', offline);
    return () => {
      window.removeEventListener('online', online);
      window.removeEventListener('offline', offline);
    };
  });
  focusManager.setEventListener((onVisibilityChange) => {
    const changed = () => onVisibilityChange();
    document.addEventListener('visibilitychange', changed);
    return () => document.removeEventListener('visibilitychange', changed);
  });
}

export function createQueryClient(): QueryClient {
  wireNetworkAndVisibility();
  return new QueryClient({
    defaultOptions: {
      queries: {
        retry: 1,
        retryDelay: RETRY_DELAY_MS,
        staleTime: FRESH_FOR_MS,
        gcTime: DISCARD_AFTER_MS,
        refetchOnMount: true,
        refetchOnReconnect: true,
        refetchOnWindowFocus: false,
        networkMode: 'online',
        structuralSharing: true,
      },
      mutations: {
        retry: 0,
        networkMode: 'online',
      },
    },
  });
}

let pageClient: QueryClient | null = null;

/** The page's one request cache, listening to the network and visibility from its creation on. */
export function getQueryClient(): QueryClient {
  if (!pageClient) {
    pageClient = createQueryClient();
    pageClient.mount();
  }
  return pageClient;
}
