// Shared set-up for the view tests: the stand-in service behind fetch, a
// fresh request cache for each test and stores back at their initial values.
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { cleanup, render } from '@testing-library/react';
import type { ReactElement, ReactNode } from 'react';
import type { VideoBrief } from '../../service/brief';
import { installMockService, type MockService } from '../../service/testing/mock-service';
import { useDraftStore } from '../../state/draft-store';
import { useGallerySearch } from '../../state/gallery-works';
import { useBatchStore } from '../../state/batch-store';
import { resetLibraryForTests } from '../../state/library-store';
import { createQueryClient } from '../../state/query-client';
import { useSessionStore } from '../../state/session-store';

let testCache: QueryClient | null = null;

/** The request cache of the running test, the one its views are rendered with. */
export function cache(): QueryClient {
  if (!testCache) throw new Error('the request cache exists only inside a test');
  return testCache;
}

/** Installs a strict stand-in service and a fresh cache for each test of the file and verifies the service afterwards. */
export function serviceForTest(): MockService {
  let current: MockService | null = null;
  beforeEach(() => {
    current = installMockService();
    testCache = createQueryClient();
    testCache.mount();
  });
  afterEach(() => {
    cleanup();
    testCache?.unmount();
    testCache?.clear();
    testCache = null;
    try {
      current?.verify();
    } finally {
      vi.unstubAllGlobals();
    }
  });
  return new Proxy({} as MockService, {
    get(_target, name) {
      if (!current) throw new Error('the stand-in service exists only inside a test');
      const value = Reflect.get(current, name) as unknown;
      return typeof value === 'function' ? (value as (...a: unknown[]) => unknown).bind(current) : value;
    },
  });
}

export function resetStores(): void {
  useDraftStore.setState(useDraftStore.getInitialState(), true);
  useSessionStore.setState({ token: null, user: null, isLoggedIn: false, account: null });
  resetLibraryForTests();
  useGallerySearch.setState(useGallerySearch.getInitialState(), true);
  useBatchStore.setState(useBatchStore.getInitialState(), true);
  localStorage.clear();
}

function CacheProvider({ children }: { children: ReactNode }) {
  return <QueryClientProvider client={cache()}>{children}</QueryClientProvider>;
}

export function renderWithCache(ui: ReactElement) {
  return render(ui, { wrapper: CacheProvider });
}

export function sampleBrief(overrides: Partial<VideoBrief> = {}): VideoBrief {
  return {
    product_analysis: { category: '美妆', identification: '妆前保湿乳, 30ml 管装' },
    virtual_creator: { age: 26, gender: 'female', ethnicity: '东亚', voice_tone: '温柔亲切' },
    kling_params: { model: 'kling-omni', mode: 'pro', duration: 15, sound: 'on', voice_id: '829826751244537879' },
    recommended_hook: '卡粉? 先别急着换粉底',
    prompts: { scene: 'bathroom mirror' },
    ...overrides,
  };
}
