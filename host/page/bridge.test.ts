import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import {
  BRIDGE_UNAVAILABLE,
  announceInWindow,
  type ChannelPayload,
  type TalvorinHost,
  type UpdateProgress,
  checkForUpdate,
  credentials,
  downloadAndInstall,
  invoke,
  keepWork,
  type KeptWork,
  type LibraryEvent,
  listKeptWorks,
  listenForNoticeActivation,
  listenToLibrary,
  notifyDesktop,
  openExternal,
  resetCredentialsForTests,
  relinkWork,
  restartApp,
  revealWork,
} from './bridge';

type Handler = (command: string, args: Record<string, unknown>) => Promise<unknown>;

// A stand-in with the documented shape of window.__TALVORIN__.
function installHost(handler: Handler, handed = { token: null as string | null, storeAvailable: true }) {
  const receivers = new Map<number, (payload: ChannelPayload) => void>();
  let next = 1;
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  const host: TalvorinHost = {
    version: 1,
    invoke: (command, args) => {
      calls.push({ command, args });
      return handler(command, args);
    },
    registerChannel: (receive) => {
      receivers.set(next, receive);
      return next++;
    },
    unregisterChannel: (id) => {
      receivers.delete(id);
    },
    credentials: handed,
  };
  window.__TALVORIN__ = host;
  return { calls, receivers };
}

beforeEach(() => {
  resetCredentialsForTests();
});

afterEach(() => {
  delete window.__TALVORIN__;
});

describe('without the host bridge', () => {
  it.each([
    ['invoke', () => invoke('plugin:shell|open', { path: 'https://example.com' })],
    ['openExternal', () => openExternal('https://example.com')],
    ['checkForUpdate', () => checkForUpdate()],
    ['downloadAndInstall', () => downloadAndInstall(1, () => {})],
    ['restartApp', () => restartApp()],
  ])('%s fails with a clear text', async (_name, call) => {
    await expect(call()).rejects.toBe(BRIDGE_UNAVAILABLE);
  });

  it('credentials live in memory and report the store unavailable', async () => {
    expect(credentials.readToken()).toBeNull();
    expect(credentials.storeAvailable()).toBe(false);
    await credentials.saveToken('t1');
    expect(credentials.readToken()).toBe('t1');
    await credentials.deleteToken();
    expect(credentials.readToken()).toBeNull();
  });
});

describe('host commands', () => {
  it('sends the documented identifiers and arguments', async () => {
    const { calls } = installHost(async () => null);
    await openExternal('https://example.com/v.mp4');
    await restartApp();
    expect(calls).toEqual([
      { command: 'plugin:shell|open', args: { path: 'https://example.com/v.mp4' } },
      { command: 'plugin:process|restart', args: {} },
    ]);
  });

  it('passes failure texts through as strings', async () => {
    installHost(async (command) => {
      throw `Command ${command} not allowed by ACL`;
    });
    await expect(openExternal('ftp://x')).rejects.toBe('Command plugin:shell|open not allowed by ACL');
    installHost(async () => {
      throw new Error('bridge broke');
    });
    await expect(invoke('plugin:updater|check')).rejects.toBe('bridge broke');
  });

  it.each([
    { label: 'no update', answer: null, expected: null },
    {
      label: 'an update',
      answer: { rid: 3, currentVersion: '0.1.6', version: '0.1.7', date: null, body: 'notes', rawJson: { a: 1 } },
      expected: {
        available: true,
        rid: 3,
        currentVersion: '0.1.6',
        version: '0.1.7',
        date: null,
        body: 'notes',
        rawJson: { a: 1 },
      },
    },
  ])('checkForUpdate answers $label', async ({ answer, expected }) => {
    const { calls } = installHost(async () => answer);
    await expect(checkForUpdate()).resolves.toEqual(expected);
    expect(calls).toEqual([{ command: 'plugin:updater|check', args: {} }]);
  });

  it('downloadAndInstall hands progress over in order through a channel', async () => {
    const seen: UpdateProgress[] = [];
    const { calls, receivers } = installHost(async (_command, args) => {
      const id = (args.onEvent as { __talvorinChannel: number }).__talvorinChannel;
      const receive = receivers.get(id);
      receive?.({ index: 3, end: true });
      receive?.({ index: 1, message: { event: 'Progress', data: { chunkLength: 5 } } });
      receive?.({ index: 2, message: { event: 'Finished' } });
      receive?.({ index: 0, message: { event: 'Started', data: { contentLength: 5 } } });
      return null;
    });
    await downloadAndInstall(4, (progress) => seen.push(progress));
    expect(calls[0]).toEqual({
      command: 'plugin:updater|download_and_install',
      args: { onEvent: { __talvorinChannel: 1 }, rid: 4 },
    });
    expect(seen.map((p) => p.event)).toEqual(['Started', 'Progress', 'Finished']);
    expect(receivers.size).toBe(0);
  });
});

describe('credentials', () => {
  it('reads the token handed over with the page synchronously', () => {
    installHost(async () => null, { token: 'handed', storeAvailable: true });
    expect(credentials.readToken()).toBe('handed');
    expect(credentials.storeAvailable()).toBe(true);
  });

  it('saves and deletes through the host', async () => {
    const { calls } = installHost(async () => ({ storeAvailable: true }));
    await credentials.saveToken('t2');
    expect(credentials.readToken()).toBe('t2');
    await credentials.deleteToken();
    expect(credentials.readToken()).toBeNull();
    expect(calls).toEqual([
      { command: 'plugin:credentials|set', args: { token: 't2' } },
      { command: 'plugin:credentials|delete', args: {} },
    ]);
    expect(credentials.storeAvailable()).toBe(true);
  });

  it.each([
    { label: 'the store refuses', handler: async () => ({ storeAvailable: false }) },
    {
      label: 'the call fails',
      handler: async () => {
        throw 'Command plugin:credentials|set not allowed by ACL';
      },
    },
  ])('keeps the token in memory when $label', async ({ handler }) => {
    installHost(handler);
    await credentials.saveToken('t3');
    expect(credentials.readToken()).toBe('t3');
    expect(credentials.storeAvailable()).toBe(false);
  });
});

describe('desktop notifications', () => {
  it('asks the host to notify and tells whether the notice was shown', async () => {
    const { calls } = installHost(async (command) => (command === 'plugin:notification|notify' ? { shown: false } : null));
    await expect(notifyDesktop({ title: '视频已生成', body: '卖点', taskId: 7 })).resolves.toBe(false);
    expect(calls).toEqual([{ command: 'plugin:notification|notify', args: { title: '视频已生成', body: '卖点', taskId: 7 } }]);
  });

  it('hands each activated task to the listener through a channel', async () => {
    const { calls, receivers } = installHost(async () => null);
    const opened: Array<string | number> = [];
    await listenForNoticeActivation((taskId) => opened.push(taskId));
    const channel = (calls[0].args.onEvent as { __talvorinChannel: number }).__talvorinChannel;
    expect(calls[0].command).toBe('plugin:notification|listen');
    receivers.get(channel)?.({ index: 0, message: { taskId: 't1' } });
    receivers.get(channel)?.({ index: 1, message: { taskId: 42 } });
    expect(opened).toEqual(['t1', 42]);
  });

  it('fails with the bridge text without a host', async () => {
    await expect(notifyDesktop({ title: 't', body: '', taskId: 1 })).rejects.toBe(BRIDGE_UNAVAILABLE);
    await expect(listenForNoticeActivation(() => {})).rejects.toBe(BRIDGE_UNAVAILABLE);
  });
});

describe('lines for the screen reader', () => {
  it('hands each line to the host', async () => {
    const { calls } = installHost(async () => null);
    await announceInWindow('Brief 已保存');
    expect(calls).toEqual([{ command: 'plugin:accessibility|announce', args: { text: 'Brief 已保存' } }]);
  });

  it('does nothing without a host: a browser reads the page itself', async () => {
    await expect(announceInWindow('Brief 已保存')).resolves.toBeUndefined();
  });
});

describe('the local library', () => {
  const kept: KeptWork = {
    taskId: 't1',
    state: 'kept',
    fileName: '一抹就服帖.mp4',
    url: 'talvorin://localhost/library/%E4%B8%80.mp4',
    fileUri: 'file:///home/u/Videos/Talvorin/%E4%B8%80.mp4',
    sellingPoint: '一抹就服帖',
    market: 'cn',
    completedAt: '2026-01-01T00:00:00Z',
    pointsUsed: 1.5,
    size: 2048,
    received: 2048,
    warnings: [],
  };

  it('sends each command with its documented arguments', async () => {
    const { calls } = installHost(async (command) =>
      command === 'plugin:library|list' ? { folder: '/home/u/Videos/Talvorin', works: [kept] } : null,
    );
    await expect(listKeptWorks('demo')).resolves.toEqual({ folder: '/home/u/Videos/Talvorin', works: [kept] });
    const request = {
      taskId: 't1',
      url: 'https://cdn.example/dl/v.mp4',
      sellingPoint: '一抹就服帖',
      market: 'cn' as const,
      brief: null,
      completedAt: null,
      pointsUsed: 1.5,
      account: 'demo',
    };
    await expect(keepWork(request)).resolves.toBeUndefined();
    await relinkWork('t1', 'https://cdn.example/dl/v2.mp4');
    await revealWork('t1');
    expect(calls).toEqual([
      { command: 'plugin:library|list', args: { account: 'demo' } },
      { command: 'plugin:library|keep', args: request },
      { command: 'plugin:library|relink', args: { taskId: 't1', url: 'https://cdn.example/dl/v2.mp4' } },
      { command: 'plugin:library|reveal', args: { taskId: 't1' } },
    ]);
  });

  it('hands the download events to the listener in order', async () => {
    const { calls, receivers } = installHost(async () => null);
    const seen: LibraryEvent[] = [];
    await listenToLibrary((event) => seen.push(event));
    expect(calls[0].command).toBe('plugin:library|listen');
    const channel = (calls[0].args.onEvent as { __talvorinChannel: number }).__talvorinChannel;
    receivers.get(channel)?.({ index: 1, message: { taskId: 't1', event: 'kept', work: kept } });
    receivers.get(channel)?.({ index: 0, message: { taskId: 't1', event: 'progress', received: 10, total: null } });
    expect(seen).toEqual([
      { taskId: 't1', event: 'progress', received: 10, total: null },
      { taskId: 't1', event: 'kept', work: kept },
    ]);
  });

  it('fails with the bridge text without a host', async () => {
    await expect(listKeptWorks('demo')).rejects.toBe(BRIDGE_UNAVAILABLE);
    await expect(listenToLibrary(() => {})).rejects.toBe(BRIDGE_UNAVAILABLE);
    await expect(revealWork('t1')).rejects.toBe(BRIDGE_UNAVAILABLE);
  });
});
