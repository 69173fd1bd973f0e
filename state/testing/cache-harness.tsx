// Shared set-up for the request-cache tests: a fake clock, the strict mock
// service behind fetch, a fresh cache per test, and the page's network and
// visibility signals.

import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { act, renderHook, type RenderHookOptions } from '@testing-library/react';
import type { ReactNode } from 'react';
import { installMockService, type MockService } from '../../service/testing/mock-service';
import { createQueryClient } from '../query-client';

export const T0 = 1_700_000_000_000;

export interface CacheHarness {
  service: MockService;
  client: QueryClient;
  /** Milliseconds since the test began at which each request for the path was sent. */
  sentAt(method: string, path: string): number[];
}

/** Installs the harness around every test of the calling file. */
export function useCacheHarness(): CacheHarness {
  const harness = {} as CacheHarness;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
    harness.service = installMockService();
    harness.client = createQueryClient();
    // As the page's cache does, listen to the network and visibility from the start.
    harness.client.mount();
    harness.sentAt = (method, path) => harness.service.sentAt(method, path).map((at) => at - T0);
  });
  afterEach(() => {
    setNetwork(true);
    setPageVisible(true);
    harness.client.unmount();
    harness.client.clear();
    try {
      harness.service.verify();
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });
  return harness;
}

export function renderWithClient<Result, Props>(
  client: QueryClient,
  hook: (props: Props) => Result,
  options: Omit<RenderHookOptions<Props>, 'wrapper'> = {},
) {
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>{children}</QueryClientProvider>
  );
  return renderHook(hook, { ...options, wrapper });
}

/** Moves the fake clock on, letting requests, timers and renders run. */
export async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** Lets the page's "online"/"offline" signal arrive. */
export function setNetwork(online: boolean): void {
  act(() => {
    window.dispatchEvent(new Event(online ? 'online' : 'offline'));
  });
}

let hidden = false;

/** Hides or shows the page, with the visibilitychange event the cache listens to. */
export function setPageVisible(visible: boolean): void {
  if (hidden === !visible) return;
  hidden = !visible;
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
  act(() => {
    document.dispatchEvent(new Event('visibilitychange'));
  });
}
