// The two stand-ins of the host bridge must answer as the host does, or the
// tests that use them prove nothing about the program. The host grants the
// commands of host/bridge/granted-commands.json, the list its permission table
// is built from: the browser tests' stand-in (tests/e2e/host-stand-in.js) must
// answer exactly those, in the host's shapes; the page's bridge must invoke
// none other; and the view tests' stand-in (bridge-stand-in.ts) must offer
// every function of the page's bridge, standing for the commands it invokes.
import * as pageBridge from '../../host/page/bridge';
import type { ChannelPayload, TalvorinHost } from '../../host/page/bridge';
import standInSource from '../e2e/host-stand-in.js?raw';
import grantedCommands from '../../host/bridge/granted-commands.json';
import { bridgeStandIn, standsFor } from './bridge-stand-in';

interface StandInWindow {
  __TALVORIN__: TalvorinHost;
  __hostCalls: Array<{ command: string; args: Record<string, unknown> }>;
  __hostCommands: readonly string[];
  __hostActivateNotice(taskId: string | number): void;
}

/** The browser tests' stand-in, injected as they inject it, into a window of its own. */
function injectStandIn(config: Record<string, unknown> = {}): StandInWindow {
  const own = {} as StandInWindow;
  const install = new Function('window', `return (${standInSource}\n);`)(own) as (config: Record<string, unknown>) => void;
  install(config);
  return own;
}

/** A stand-in host, with a way to open channels and read what arrives on them. */
function standInHost(config: Record<string, unknown> = {}) {
  const own = injectStandIn({ chunkDelayMs: 0, ...config });
  const host = own.__TALVORIN__;
  return {
    own,
    invoke: (command: string, args: Record<string, unknown> = {}) => host.invoke(command, args),
    channel() {
      const payloads: ChannelPayload[] = [];
      const id = host.registerChannel((payload) => payloads.push(payload));
      return { arg: { __talvorinChannel: id }, payloads };
    },
  };
}

type StandInHost = ReturnType<typeof standInHost>;

const PENDING = 'still pending';

/** How a call settled: its value, its rejection, or PENDING when it has not settled soon after. */
async function settlement(result: unknown): Promise<unknown> {
  const late = Symbol('late');
  try {
    const value = await Promise.race([result, new Promise((resolve) => setTimeout(() => resolve(late), 30))]);
    return value === late ? PENDING : { value };
  } catch (error) {
    return { error };
  }
}

const ACL = (command: string) => `Command ${command} not allowed by ACL`;

const FOLDER = '/home/seller/Videos/Talvorin';

const keptSample = (over: Record<string, unknown> = {}) => ({
  taskId: 't1',
  state: 'kept',
  fileName: '杯壁双层隔热.webm',
  url: 'https://cdn.example/dl/v.mp4',
  fileUri: 'file:///home/seller/Videos/Talvorin/v.webm',
  sellingPoint: '杯壁双层隔热',
  market: 'cn',
  completedAt: '2026-01-01T00:00:00Z',
  pointsUsed: 1.5,
  size: 1000,
  received: 1000,
  warnings: [],
  ...over,
});

const keepSample = {
  taskId: 't1',
  url: 'https://cdn.example/dl/v.mp4',
  sellingPoint: '杯壁双层隔热',
  market: 'cn',
  brief: null,
  completedAt: '2026-01-01T00:00:00Z',
  pointsUsed: 1.5,
};

const KEPT_FIELDS = [
  'completedAt',
  'fileName',
  'fileUri',
  'market',
  'pointsUsed',
  'received',
  'sellingPoint',
  'size',
  'state',
  'taskId',
  'url',
  'warnings',
];

const tick = (ms = 5) => new Promise((resolve) => setTimeout(resolve, ms));

async function offeredUpdate(host: StandInHost): Promise<number> {
  const info = (await host.invoke('plugin:updater|check')) as { rid: number };
  return info.rid;
}

// What the host answers, one entry for each command it grants.
const hostAnswers: Record<string, () => Promise<void>> = {
  'plugin:shell|open': async () => {
    const host = standInHost();
    await expect(host.invoke('plugin:shell|open', { path: 'https://cdn.example/v.mp4' })).resolves.toBeNull();
    await expect(host.invoke('plugin:shell|open', { path: 'mailto:help' })).resolves.toBeNull();
    await expect(host.invoke('plugin:shell|open', { path: 'https://cdn.example/v.mp4', with: 'firefox' })).rejects.toBe(
      'invalid args `with` for command `open`: no program may be named',
    );
    await expect(host.invoke('plugin:shell|open', { path: 'file:///etc/passwd' })).rejects.toMatch(
      /^Scoped command argument at position 0 was found, but failed regex validation /,
    );
    await expect(host.invoke('plugin:shell|open', { url: 'https://cdn.example/v.mp4' })).rejects.toBe(
      'invalid args `path` for command `open`: expected a text',
    );
  },

  'plugin:updater|check': async () => {
    await expect(standInHost().invoke('plugin:updater|check')).resolves.toBeNull();
    await expect(standInHost({ checkFails: 'feed unreachable' }).invoke('plugin:updater|check')).rejects.toBe('feed unreachable');
    const offering = standInHost({ update: { version: '0.1.7', body: '修复' } });
    const found = (await offering.invoke('plugin:updater|check')) as Record<string, unknown>;
    expect(Object.keys(found).sort()).toEqual(['body', 'currentVersion', 'date', 'rawJson', 'rid', 'version']);
    expect(found).toMatchObject({ version: '0.1.7', body: '修复', currentVersion: expect.any(String) });
    expect(Number.isInteger(found.rid)).toBe(true);
  },

  'plugin:updater|download': async () => {
    const host = standInHost({ update: { version: '0.1.7' }, updateSize: null, chunks: [600, 400] });
    const rid = await offeredUpdate(host);
    const progress = host.channel();
    const bytes = await host.invoke('plugin:updater|download', { rid, onEvent: progress.arg });
    expect(Number.isInteger(bytes)).toBe(true);
    expect(bytes).not.toBe(rid);
    expect(progress.payloads).toEqual([
      { index: 0, message: { event: 'Started', data: { contentLength: null } } },
      { index: 1, message: { event: 'Progress', data: { chunkLength: 600 } } },
      { index: 2, message: { event: 'Progress', data: { chunkLength: 400 } } },
      { index: 3, message: { event: 'Finished' } },
      { index: 4, end: true },
    ]);
    // A refused download still ends its channel.
    const refused = host.channel();
    await expect(host.invoke('plugin:updater|download', { rid: 999, onEvent: refused.arg })).rejects.toBe(
      'resource id 999 is invalid',
    );
    expect(refused.payloads).toEqual([{ index: 0, end: true }]);
    await expect(host.invoke('plugin:updater|download', { rid })).rejects.toBe(
      'invalid channel argument: expected {"__talvorinChannel": id}',
    );
  },

  'plugin:updater|install': async () => {
    const host = standInHost({ update: { version: '0.1.7' } });
    const updateRid = await offeredUpdate(host);
    const bytesRid = await host.invoke('plugin:updater|download', { rid: updateRid, onEvent: host.channel().arg });
    await expect(host.invoke('plugin:updater|install', { updateRid, bytesRid })).resolves.toBeNull();
    await expect(host.invoke('plugin:updater|install', { rid: updateRid, bytesRid })).rejects.toBe(
      'invalid args `updateRid` for command `install`: expected a resource id',
    );
    await expect(host.invoke('plugin:updater|install', { updateRid: bytesRid, bytesRid: updateRid })).rejects.toBe(
      `resource id ${bytesRid} is invalid`,
    );
  },

  'plugin:updater|download_and_install': async () => {
    const host = standInHost({ update: { version: '0.1.7' }, updateSize: 1000, chunks: [1000] });
    const rid = await offeredUpdate(host);
    const progress = host.channel();
    await expect(host.invoke('plugin:updater|download_and_install', { rid, onEvent: progress.arg })).resolves.toBeNull();
    expect(progress.payloads).toEqual([
      { index: 0, message: { event: 'Started', data: { contentLength: 1000 } } },
      { index: 1, message: { event: 'Progress', data: { chunkLength: 1000 } } },
      { index: 2, message: { event: 'Finished' } },
      { index: 3, end: true },
    ]);
  },

  'plugin:resources|close': async () => {
    const host = standInHost({ update: { version: '0.1.7' } });
    const rid = await offeredUpdate(host);
    await expect(host.invoke('plugin:resources|close', { rid })).resolves.toBeNull();
    await expect(host.invoke('plugin:resources|close', { rid })).rejects.toBe(`resource id ${rid} is invalid`);
    // A closed update can no longer be downloaded.
    await expect(host.invoke('plugin:updater|download_and_install', { rid, onEvent: host.channel().arg })).rejects.toBe(
      `resource id ${rid} is invalid`,
    );
  },

  'plugin:process|exit': async () => {
    const host = standInHost();
    expect(await settlement(host.invoke('plugin:process|exit', { code: 0 }))).toBe(PENDING);
    expect(await settlement(host.invoke('plugin:process|exit', {}))).toBe(PENDING);
    await expect(host.invoke('plugin:process|exit', { code: 'now' })).rejects.toBe(
      'invalid args `code` for command `exit`: expected an integer',
    );
  },

  'plugin:process|restart': async () => {
    expect(await settlement(standInHost().invoke('plugin:process|restart'))).toBe(PENDING);
  },

  'plugin:clipboard-manager|read_text': async () => {
    await expect(standInHost().invoke('plugin:clipboard-manager|read_text')).rejects.toBe('the clipboard holds no text');
    await expect(standInHost({ clipboard: '卖点' }).invoke('plugin:clipboard-manager|read_text')).resolves.toBe('卖点');
  },

  'plugin:clipboard-manager|write_text': async () => {
    const host = standInHost();
    await expect(host.invoke('plugin:clipboard-manager|write_text', { text: '一抹就服帖' })).resolves.toBeNull();
    await expect(host.invoke('plugin:clipboard-manager|read_text')).resolves.toBe('一抹就服帖');
    await expect(host.invoke('plugin:clipboard-manager|write_text', {})).rejects.toBe(
      'invalid args `text` for command `write_text`: expected a text',
    );
  },

  'plugin:credentials|get': async () => {
    await expect(standInHost().invoke('plugin:credentials|get')).resolves.toEqual({ token: null, storeAvailable: true });
    await expect(standInHost({ token: 't-0', storeAvailable: false }).invoke('plugin:credentials|get')).resolves.toEqual({
      token: 't-0',
      storeAvailable: false,
    });
  },

  'plugin:credentials|set': async () => {
    const host = standInHost();
    await expect(host.invoke('plugin:credentials|set', { token: 't-1' })).resolves.toEqual({ storeAvailable: true });
    await expect(host.invoke('plugin:credentials|get')).resolves.toEqual({ token: 't-1', storeAvailable: true });
    // The token has one name only.
    for (const name of ['value', 'secret']) {
      await expect(host.invoke('plugin:credentials|set', { [name]: 't-2' })).rejects.toBe(
        'invalid args `token` for command `set`: expected a text',
      );
    }
    await expect(host.invoke('plugin:credentials|get')).resolves.toEqual({ token: 't-1', storeAvailable: true });
    // Without the store the token is kept for this run only.
    const without = standInHost({ storeAvailable: false });
    await expect(without.invoke('plugin:credentials|set', { token: 't-1' })).resolves.toEqual({ storeAvailable: false });
    await expect(without.invoke('plugin:credentials|get')).resolves.toEqual({ token: 't-1', storeAvailable: false });
  },

  'plugin:credentials|delete': async () => {
    const host = standInHost({ token: 't-0' });
    await expect(host.invoke('plugin:credentials|delete')).resolves.toEqual({ storeAvailable: true });
    await expect(host.invoke('plugin:credentials|get')).resolves.toEqual({ token: null, storeAvailable: true });
    await expect(standInHost({ storeAvailable: false }).invoke('plugin:credentials|delete')).resolves.toEqual({
      storeAvailable: false,
    });
  },

  'plugin:notification|notify': async () => {
    const notice = { title: '视频已生成', body: '杯壁双层隔热', taskId: 't1' };
    // While the window is in front no notice is shown.
    await expect(standInHost().invoke('plugin:notification|notify', notice)).resolves.toEqual({ shown: false });
    const host = standInHost({ shown: true });
    await expect(host.invoke('plugin:notification|notify', notice)).resolves.toEqual({ shown: true });
    await expect(host.invoke('plugin:notification|notify', { ...notice, taskId: 7 })).resolves.toEqual({ shown: true });
    await expect(host.invoke('plugin:notification|notify', { ...notice, taskId: '' })).rejects.toBe(
      'invalid args `taskId` for command `notify`: expected a task id',
    );
    await expect(host.invoke('plugin:notification|notify', { title: notice.title, taskId: 't1' })).rejects.toBe(
      'invalid args `body` for command `notify`: expected a text',
    );
  },

  'plugin:notification|listen': async () => {
    const host = standInHost({ shown: true });
    const activations = host.channel();
    await expect(host.invoke('plugin:notification|listen', { onEvent: activations.arg })).resolves.toBeNull();
    await host.invoke('plugin:notification|notify', { title: '视频已生成', body: '杯壁双层隔热', taskId: 't1' });
    await host.invoke('plugin:notification|notify', { title: '首帧已生成', body: '妆前乳', taskId: 9 });
    host.own.__hostActivateNotice(9);
    host.own.__hostActivateNotice('t1');
    expect(activations.payloads).toEqual([
      { index: 0, message: { taskId: 9 } },
      { index: 1, message: { taskId: 't1' } },
    ]);
    expect(() => host.own.__hostActivateNotice('t2')).toThrow('no notice about task t2 was shown');
    await expect(host.invoke('plugin:notification|listen', {})).rejects.toBe(
      'invalid args `onEvent` for command `listen`: expected a channel',
    );
  },

  'plugin:accessibility|announce': async () => {
    const host = standInHost();
    await expect(host.invoke('plugin:accessibility|announce', { text: '产品图已上传' })).resolves.toBeNull();
    await expect(host.invoke('plugin:accessibility|announce', { text: ' \n' })).rejects.toBe(
      'invalid args `text` for command `announce`: expected a line to say',
    );
    await expect(host.invoke('plugin:accessibility|announce', { text: '长'.repeat(334) })).rejects.toBe(
      'invalid args `text` for command `announce`: longer than 1000 bytes',
    );
  },

  'plugin:library|list': async () => {
    await expect(standInHost().invoke('plugin:library|list')).resolves.toEqual({ folder: FOLDER, works: [] });
    const listed = (await standInHost({ library: [keptSample()] }).invoke('plugin:library|list')) as {
      works: Array<Record<string, unknown>>;
    };
    expect(Object.keys(listed.works[0]).sort()).toEqual(KEPT_FIELDS);
  },

  'plugin:library|keep': async () => {
    const host = standInHost({ keepDelayMs: 0 });
    const events = host.channel();
    await host.invoke('plugin:library|listen', { onEvent: events.arg });
    await expect(host.invoke('plugin:library|keep', keepSample)).resolves.toBeNull();
    // Asked again while on its way: nothing more happens.
    await expect(host.invoke('plugin:library|keep', keepSample)).resolves.toBeNull();
    await tick(30);
    const messages = events.payloads.map((p) => ('message' in p ? p.message : p));
    expect(messages).toEqual([
      { taskId: 't1', event: 'progress', received: 400, total: 1000 },
      { taskId: 't1', event: 'progress', received: 1000, total: 1000 },
      { taskId: 't1', event: 'kept', work: expect.objectContaining({ state: 'kept', url: keepSample.url }) },
    ]);
    const kept = (messages[2] as { work: Record<string, unknown> }).work;
    expect(Object.keys(kept).sort()).toEqual(KEPT_FIELDS);
    await expect(host.invoke('plugin:library|keep', { ...keepSample, market: 'jp' })).rejects.toBe(
      'invalid args `market` for command `keep`: expected "cn" or "overseas"',
    );
    await expect(host.invoke('plugin:library|keep', { ...keepSample, url: undefined })).rejects.toBe(
      'invalid args `url` for command `keep`: expected a text',
    );
  },

  'plugin:library|listen': async () => {
    const host = standInHost({ keepDelayMs: 0, keepFails: { t1: '磁盘空间不足: /home/seller/Videos/Talvorin 仅剩 20 MB' } });
    const events = host.channel();
    await expect(host.invoke('plugin:library|listen', { onEvent: events.arg })).resolves.toBeNull();
    await host.invoke('plugin:library|keep', keepSample);
    await tick(30);
    expect(events.payloads.at(-1)).toEqual({
      index: 1,
      message: { taskId: 't1', event: 'failed', message: '磁盘空间不足: /home/seller/Videos/Talvorin 仅剩 20 MB' },
    });
    await expect(host.invoke('plugin:library|listen', {})).rejects.toBe(
      'invalid args `onEvent` for command `listen`: expected a channel',
    );
  },

  'plugin:library|relink': async () => {
    const host = standInHost({ keepDelayMs: 0, linkExpires: ['t1'] });
    const events = host.channel();
    await host.invoke('plugin:library|listen', { onEvent: events.arg });
    await host.invoke('plugin:library|keep', keepSample);
    await tick(10);
    expect(events.payloads).toEqual([{ index: 0, message: { taskId: 't1', event: 'linkExpired' } }]);
    await expect(
      host.invoke('plugin:library|relink', { taskId: 't1', url: 'https://cdn.example/dl/v2.mp4' }),
    ).resolves.toBeNull();
    await tick(30);
    expect(events.payloads.at(-1)).toMatchObject({ message: { event: 'kept', work: { url: 'https://cdn.example/dl/v2.mp4' } } });
    await expect(host.invoke('plugin:library|relink', { taskId: 't1', url: 'https://cdn.example/dl/v3.mp4' })).rejects.toBe(
      'No download of task t1 waits for a link',
    );
  },

  'plugin:library|reveal': async () => {
    await expect(standInHost({ library: [keptSample()] }).invoke('plugin:library|reveal', { taskId: 't1' })).resolves.toBeNull();
    await expect(standInHost().invoke('plugin:library|reveal', { taskId: 't1' })).rejects.toBe(
      'The video of task t1 is not kept on this computer',
    );
  },
};

describe("the browser tests' stand-in of the host", () => {
  it('answers exactly the commands the host grants', () => {
    expect([...injectStandIn().__hostCommands].sort()).toEqual([...grantedCommands].sort());
  });

  it.each(['plugin:window|close', 'plugin:credentials|list', 'plugin:shell|execute', 'credentials|get', 'toString'])(
    'refuses %s as the host refuses a command it does not grant',
    async (command) => {
      const host = standInHost();
      await expect(host.invoke(command)).rejects.toBe(ACL(command));
      expect(host.own.__hostCalls).toEqual([{ command, args: {} }]);
    },
  );

  it.each(grantedCommands)('answers %s in the shape the host answers it', async (command) => {
    const answers = hostAnswers[command];
    expect(answers, `no expectation for ${command}`).toBeTypeOf('function');
    await answers();
  });
});

// Exports that are plumbing rather than host functions; no view reaches them.
const PLUMBING = ['invoke', 'Channel'];

/** The functions of a module: its own, and the methods of its objects as "object.method". */
function functionsOf(module: object): string[] {
  return Object.entries(module)
    .flatMap(([name, value]) => {
      if (typeof value === 'function') return [name];
      if (value !== null && typeof value === 'object') {
        return Object.entries(value as object)
          .filter(([, member]) => typeof member === 'function')
          .map(([member]) => `${name}.${member}`);
      }
      return [];
    })
    .sort();
}

type Bridge = typeof pageBridge;

// One call of each function the views reach, made as they make it, against
// `host`, which a test may prepare directly (an update the check found).
const sampleCalls: Record<string, { config?: Record<string, unknown>; call(bridge: Bridge, host: StandInHost): unknown }> = {
  checkForUpdate: { call: (bridge) => bridge.checkForUpdate() },
  downloadAndInstall: {
    config: { update: { version: '0.1.7' } },
    call: async (bridge, host) => bridge.downloadAndInstall(await offeredUpdate(host), () => {}),
  },
  restartApp: { call: (bridge) => bridge.restartApp() },
  openExternal: { call: (bridge) => bridge.openExternal('https://cdn.example/dl/v.mp4') },
  copyText: { call: (bridge) => bridge.copyText('退款申请') },
  notifyDesktop: { call: (bridge) => bridge.notifyDesktop({ title: '视频已生成', body: '杯壁双层隔热', taskId: 't1' }) },
  listenForNoticeActivation: { call: (bridge) => bridge.listenForNoticeActivation(() => {}) },
  announceInWindow: { call: (bridge) => bridge.announceInWindow('产品图已上传: product.png') },
  listKeptWorks: { call: (bridge) => bridge.listKeptWorks('demo') },
  keepWork: { call: (bridge) => bridge.keepWork({ ...keepSample, market: 'cn', account: 'demo' }) },
  listenToLibrary: { call: (bridge) => bridge.listenToLibrary(() => {}) },
  relinkWork: {
    config: { keepDelayMs: 0, linkExpires: ['t1'] },
    call: async (bridge, host) => {
      await host.invoke('plugin:library|keep', keepSample);
      await tick(10);
      return bridge.relinkWork('t1', 'https://cdn.example/dl/v2.mp4');
    },
  },
  revealWork: { config: { library: [keptSample()] }, call: (bridge) => bridge.revealWork('t1') },
  'credentials.readToken': { call: (bridge) => bridge.credentials.readToken() },
  'credentials.storeAvailable': { call: (bridge) => bridge.credentials.storeAvailable() },
  'credentials.saveToken': { call: (bridge) => bridge.credentials.saveToken('t-1') },
  'credentials.deleteToken': { call: (bridge) => bridge.credentials.deleteToken() },
  resetCredentialsForTests: { call: (bridge) => bridge.resetCredentialsForTests() },
};

/**
 * Makes a function's sample call, through the real page bridge or the view
 * tests' stand-in, with a fresh stand-in host as window.__TALVORIN__. Gives
 * the commands that reached the host from the bridge and how the call settled.
 */
async function drive(name: string, bridge: Bridge) {
  const sample = sampleCalls[name];
  const host = standInHost(sample.config);
  const commands: string[] = [];
  const handed = host.own.__TALVORIN__;
  window.__TALVORIN__ = {
    ...handed,
    invoke: (command, args) => {
      commands.push(command);
      return handed.invoke(command, args);
    },
  };
  pageBridge.resetCredentialsForTests();
  try {
    const outcome = await settlement(sample.call(bridge, host));
    return { commands, outcome };
  } finally {
    delete window.__TALVORIN__;
  }
}

const viewFunctions = functionsOf(pageBridge).filter((name) => !PLUMBING.includes(name));

describe('the page bridge and its stand-in for the view tests', () => {
  beforeEach(() => {
    pageBridge.resetCredentialsForTests();
    bridgeStandIn.resetCredentialsForTests();
  });

  afterEach(() => {
    pageBridge.resetCredentialsForTests();
    bridgeStandIn.resetCredentialsForTests();
  });

  it('leaves out only plumbing the page bridge still exports', () => {
    expect(Object.keys(pageBridge)).toEqual(expect.arrayContaining(PLUMBING));
    expect(viewFunctions).toContain('checkForUpdate');
    expect(viewFunctions).toContain('credentials.saveToken');
  });

  it('has a sample call for every function of the page bridge', () => {
    expect(Object.keys(sampleCalls).sort()).toEqual(viewFunctions);
  });

  it('invokes only commands the host grants', async () => {
    const invoked = new Set<string>();
    for (const name of viewFunctions) {
      for (const command of (await drive(name, pageBridge)).commands) invoked.add(command);
    }
    const ungranted = [...invoked].filter((command) => !grantedCommands.includes(command));
    expect(ungranted).toEqual([]);
    expect(invoked.size).toBeGreaterThan(0);
  });

  it('has a stand-in of every function of the page bridge', () => {
    expect(functionsOf(bridgeStandIn)).toEqual(viewFunctions);
  });

  it.each(viewFunctions)('%s stands for the commands the page bridge invokes', async (name) => {
    const { commands } = await drive(name, pageBridge);
    expect(standsFor[name], `the stand-in names no commands for ${name}`).toBeDefined();
    expect(standsFor[name]).toEqual(commands);
  });

  it('records commands for its functions only', () => {
    expect(Object.keys(standsFor).sort()).toEqual(viewFunctions);
  });

  // Its defaults are the page bridge's answers from a host that offers no
  // update, shows no notice (the window is in front) and keeps the token.
  it.each(viewFunctions)('%s answers by default as the page bridge does', async (name) => {
    const real = await drive(name, pageBridge);
    const standIn = await drive(name, bridgeStandIn as unknown as Bridge);
    expect(standIn.commands).toEqual([]);
    expect(standIn.outcome).toEqual(real.outcome);
  });

  it('keeps the token as the page bridge does', async () => {
    for (const bridge of [pageBridge, bridgeStandIn as unknown as Bridge]) {
      const host = standInHost();
      window.__TALVORIN__ = host.own.__TALVORIN__;
      try {
        bridge.resetCredentialsForTests();
        expect(bridge.credentials.readToken()).toBeNull();
        await bridge.credentials.saveToken('t-1');
        expect(bridge.credentials.readToken()).toBe('t-1');
        expect(bridge.credentials.storeAvailable()).toBe(true);
        await bridge.credentials.deleteToken();
        expect(bridge.credentials.readToken()).toBeNull();
        expect(bridge.credentials.storeAvailable()).toBe(true);
      } finally {
        delete window.__TALVORIN__;
      }
    }
  });

  it('offers whatever the views and stores take from the page bridge', () => {
    const sources = import.meta.glob(['../../state/**/*.{ts,tsx}', '../../ui/**/*.{ts,tsx}', '!**/*.test.{ts,tsx}'], {
      query: '?raw',
      import: 'default',
      eager: true,
    }) as Record<string, string>;
    const taken = new Set<string>();
    const whole = /import\s+(?:\*\s+as\s+\w+|(?!type\b)\w+)\s*(?:,[^;]*?)?from\s+['"][./]*host\/page\/bridge['"]/;
    const named = /(?:import|export)\s+(type\s+)?\{([^}]*)\}\s*from\s+['"][./]*host\/page\/bridge['"]/g;
    for (const [file, source] of Object.entries(sources)) {
      expect(whole.exec(source), `${file} takes the whole bridge module`).toBeNull();
      for (const [, kind, names] of source.matchAll(named)) {
        if (kind) continue;
        for (const specifier of names.split(',')) {
          const name = specifier.trim().split(/\s+as\s+/)[0];
          if (name && !name.startsWith('type ')) taken.add(name);
        }
      }
    }
    expect(taken).toContain('credentials');
    expect([...taken].filter((name) => !(name in bridgeStandIn))).toEqual([]);
  });
});

describe("the page bridge against the browser tests' stand-in", () => {
  afterEach(() => {
    delete window.__TALVORIN__;
    pageBridge.resetCredentialsForTests();
  });

  it('keeps the credential store available through a sign-in and a sign-out', async () => {
    window.__TALVORIN__ = standInHost().own.__TALVORIN__;
    pageBridge.resetCredentialsForTests();
    await pageBridge.credentials.saveToken('t-1');
    expect(pageBridge.credentials.storeAvailable()).toBe(true);
    await pageBridge.credentials.deleteToken();
    expect(pageBridge.credentials.storeAvailable()).toBe(true);
  });

  it('reports the store unavailable when the stand-in is told so', async () => {
    window.__TALVORIN__ = standInHost({ storeAvailable: false }).own.__TALVORIN__;
    pageBridge.resetCredentialsForTests();
    expect(pageBridge.credentials.storeAvailable()).toBe(false);
    await pageBridge.credentials.saveToken('t-1');
    expect(pageBridge.credentials.storeAvailable()).toBe(false);
    expect(pageBridge.credentials.readToken()).toBe('t-1');
  });

  it('tells whether a notice was shown', async () => {
    const notice = { title: '视频已生成', body: '杯壁双层隔热', taskId: 't1' };
    window.__TALVORIN__ = standInHost().own.__TALVORIN__;
    await expect(pageBridge.notifyDesktop(notice)).resolves.toBe(false);
    delete window.__TALVORIN__;
    window.__TALVORIN__ = standInHost({ shown: true }).own.__TALVORIN__;
    await expect(pageBridge.notifyDesktop(notice)).resolves.toBe(true);
  });

  it('opens the task of an activated notice', async () => {
    const host = standInHost({ shown: true });
    window.__TALVORIN__ = host.own.__TALVORIN__;
    const opened: Array<string | number> = [];
    await pageBridge.listenForNoticeActivation((taskId) => opened.push(taskId));
    await pageBridge.notifyDesktop({ title: '视频已生成', body: '杯壁双层隔热', taskId: 't1' });
    host.own.__hostActivateNotice('t1');
    expect(opened).toEqual(['t1']);
  });

  it('keeps a finished video and reports it kept', async () => {
    window.__TALVORIN__ = standInHost({ keepDelayMs: 0 }).own.__TALVORIN__;
    const events: pageBridge.LibraryEvent[] = [];
    await pageBridge.listenToLibrary((event) => events.push(event));
    await pageBridge.keepWork({ ...keepSample, market: 'cn', account: 'demo' });
    await tick(30);
    expect(events.map((e) => e.event)).toEqual(['progress', 'progress', 'kept']);
    const library = await pageBridge.listKeptWorks('demo');
    expect(library.folder).toBe(FOLDER);
    expect(library.works).toEqual([expect.objectContaining({ taskId: 't1', state: 'kept', url: keepSample.url })]);
    await expect(pageBridge.revealWork('t1')).resolves.toBeUndefined();
  });

  it('finds, downloads and installs an update, its progress in order', async () => {
    window.__TALVORIN__ = standInHost({ update: { version: '0.1.7', body: '修复' }, chunks: [300, 700] }).own.__TALVORIN__;
    const info = await pageBridge.checkForUpdate();
    expect(info).toMatchObject({ available: true, version: '0.1.7', body: '修复', date: null });
    const progress: pageBridge.UpdateProgress[] = [];
    await pageBridge.downloadAndInstall(info?.rid ?? -1, (event) => progress.push(event));
    expect(progress).toEqual([
      { event: 'Started', data: { contentLength: 1000 } },
      { event: 'Progress', data: { chunkLength: 300 } },
      { event: 'Progress', data: { chunkLength: 700 } },
      { event: 'Finished' },
    ]);
  });
});
