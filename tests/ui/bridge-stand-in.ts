// The host bridge as the view tests see it: every function of
// host/page/bridge.ts that the views reach, each a mock whose default answer
// is the real module's against a host that offers no update, shows no notice
// (the window is in front) and has a working, empty credential store. Tests
// install it with
//   vi.mock('../../host/page/bridge', async () => (await import('./bridge-stand-in')).bridgeStandIn);
// and reach the same mocks by importing `bridgeStandIn`.
import type { Mock } from 'vitest';
import type { KeepRequest, KeptLibrary, LibraryEvent } from '../../host/page/bridge';

/** The folder the browser tests' stand-in host keeps its library in. */
export const LIBRARY_FOLDER = '/home/seller/Videos/Talvorin';

// The credential item as the real module keeps it: read from the host with
// the page, then changed by each save and delete the store answers.
const credentialState = { token: null as string | null, storeAvailable: true };

// checkForUpdate and downloadAndInstall take loosely typed answers: the
// update tests hand over only the fields their views read.
const checkForUpdate: Mock = vi.fn(async () => null);
const downloadAndInstall: Mock = vi.fn(async (_rid: number, _onEvent: (progress: unknown) => void) => {});

export const bridgeStandIn = {
  checkForUpdate,
  downloadAndInstall,
  // The process ends and a new one starts: the call never settles.
  restartApp: vi.fn((): Promise<void> => new Promise(() => {})),
  openExternal: vi.fn(async (_url: string) => {}),
  copyText: vi.fn(async (_text: string) => {}),
  notifyDesktop: vi.fn(async (_notice: { title: string; body: string; taskId: string | number }) => false),
  listenForNoticeActivation: vi.fn(async (_open: (taskId: string | number) => void) => {}),
  announceInWindow: vi.fn(async (_text: string) => {}),
  // An empty library in the stand-in host's folder.
  listKeptWorks: vi.fn(async (_account: string): Promise<KeptLibrary> => ({ folder: LIBRARY_FOLDER, works: [] })),
  keepWork: vi.fn(async (_request: KeepRequest) => {}),
  listenToLibrary: vi.fn(async (_onEvent: (event: LibraryEvent) => void) => {}),
  relinkWork: vi.fn(async (_taskId: string, _url: string) => {}),
  revealWork: vi.fn(async (_taskId: string) => {}),
  credentials: {
    readToken: vi.fn((): string | null => credentialState.token),
    storeAvailable: vi.fn((): boolean => credentialState.storeAvailable),
    saveToken: vi.fn(async (token: string) => {
      credentialState.token = token;
    }),
    deleteToken: vi.fn(async () => {
      credentialState.token = null;
    }),
  },
  resetCredentialsForTests: vi.fn(() => {
    credentialState.token = null;
    credentialState.storeAvailable = true;
  }),
};

/**
 * The host commands each function above stands for, in the order the real
 * function invokes them. A test drives the real module against a recording
 * host and compares.
 */
export const standsFor: Record<string, readonly string[]> = {
  checkForUpdate: ['plugin:updater|check'],
  downloadAndInstall: ['plugin:updater|download_and_install'],
  restartApp: ['plugin:process|restart'],
  openExternal: ['plugin:shell|open'],
  copyText: ['plugin:clipboard-manager|write_text'],
  notifyDesktop: ['plugin:notification|notify'],
  listenForNoticeActivation: ['plugin:notification|listen'],
  announceInWindow: ['plugin:accessibility|announce'],
  listKeptWorks: ['plugin:library|list'],
  keepWork: ['plugin:library|keep'],
  listenToLibrary: ['plugin:library|listen'],
  relinkWork: ['plugin:library|relink'],
  revealWork: ['plugin:library|reveal'],
  // The token comes with the page: reading it calls nothing.
  'credentials.readToken': [],
  'credentials.storeAvailable': [],
  'credentials.saveToken': ['plugin:credentials|set'],
  'credentials.deleteToken': ['plugin:credentials|delete'],
  resetCredentialsForTests: [],
};
