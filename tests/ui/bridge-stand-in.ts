// The host bridge as the view tests see it: every command a mock, the
// credential store always available and empty. Tests install it with
//   vi.mock('../../host/page/bridge', async () => (await import('./bridge-stand-in')).bridgeStandIn);
// and reach the same mocks by importing `bridgeStandIn`.
export const bridgeStandIn = {
  checkForUpdate: vi.fn(),
  downloadAndInstall: vi.fn(),
  restartApp: vi.fn(),
  openExternal: vi.fn(),
  notifyDesktop: vi.fn(async (_notice: { title: string; body: string; taskId: string | number }) => true),
  listenForNoticeActivation: vi.fn(async (_open: (taskId: string | number) => void) => {}),
  announceInWindow: vi.fn(async (_text: string) => {}),
  credentials: {
    readToken: () => null,
    saveToken: async () => {},
    deleteToken: async () => {},
    storeAvailable: () => true,
  },
};
