// Injected into the page before its own script: plays the host's part of the
// bridge. Its commands are one table keyed by command id, answering in the
// host's shapes; any other command is refused as the host's permission table
// refuses it. It records the calls the page makes in window.__hostCalls and
// lists its table in window.__hostCommands, which a Vitest test compares with
// the host's grants (tests/granted-commands.json).
//
// `config` comes from the test:
//   freshSession     forget the session and the draft an earlier page kept
//   update           offer an update: fields of the check's record
//   checkFails       the check rejects with this text, after checkDelayMs
//   updateSize       the download's length (null: unknown), chunks its pieces,
//                    chunkDelayMs the wait before each progress message
//   storeAvailable   whether the credential store answers (default true)
//   token            the token the store held when the page was loaded
//   shown            whether a notice is shown (default false: the window is in
//                    front); window.__hostActivateNotice(taskId) activates one
//   clipboard        the text on the clipboard (default none)
//   library          works kept when the page was loaded (KeptWork records);
//                    keepDelayMs the wait before each download event,
//                    keepFails a task's failure text by task id, linkExpires
//                    the task ids whose first link runs out
(config) => {
  const calls = [];
  const receivers = new Map();
  let nextChannel = 1;
  const resources = new Map();
  let nextRid = 41;
  const store = { token: config.token ?? null, available: config.storeAvailable ?? true };
  let clipboard = config.clipboard ?? null;
  let noticeListener = null;
  const shownNotices = [];
  const LIBRARY_FOLDER = '/home/seller/Videos/Talvorin';
  const library = new Map((config.library ?? []).map((work) => [work.taskId, work]));
  const expiring = new Set(config.linkExpires ?? []);
  const relinks = new Map();
  let libraryListener = null;

  // A fresh start holds neither a session nor the work kept from an earlier one.
  if (config.freshSession) {
    localStorage.removeItem('talvorin-auth');
    localStorage.removeItem('talvorin-draft');
  }

  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const deliver = (id, payload) => {
    const receive = receivers.get(id);
    if (receive) receive(payload);
  };
  const never = () => new Promise(() => {});

  function hold(kind) {
    const rid = nextRid++;
    resources.set(rid, kind);
    return rid;
  }

  function openChannel(value) {
    const id = value && value.__talvorinChannel;
    if (!Number.isInteger(id) || id <= 0) throw 'invalid channel argument: expected {"__talvorinChannel": id}';
    let index = 0;
    return {
      send: (message) => deliver(id, { index: index++, message }),
      end: () => deliver(id, { index, end: true }),
    };
  }

  // Reads a command's arguments; every refusal is worded as the host words it.
  function reader(command, args) {
    const name = command.slice(command.indexOf('|') + 1);
    const invalid = (key, why) => `invalid args \`${key}\` for command \`${name}\`: ${why}`;
    const present = (key) => args[key] !== undefined && args[key] !== null;
    return {
      invalid,
      text(key) {
        if (typeof args[key] !== 'string') throw invalid(key, 'expected a text');
        return args[key];
      },
      resourceId(key) {
        const value = args[key];
        if (!Number.isInteger(value) || value < 0 || value > 0xffffffff) throw invalid(key, 'expected a resource id');
        return value;
      },
      optionalInt(key) {
        if (!present(key)) return null;
        if (!Number.isInteger(args[key]) || Math.abs(args[key]) > 0x7fffffff) throw invalid(key, 'expected an integer');
        return args[key];
      },
      absent(key, why) {
        if (present(key)) throw invalid(key, why);
      },
    };
  }

  const tell = (message) => {
    if (libraryListener) libraryListener.send(message);
  };

  // The stand-in has no files: a kept work plays from its download link.
  async function fetchInto(work, url) {
    const total = 1000;
    const step = () => wait(config.keepDelayMs ?? 200);
    await step();
    if (expiring.delete(work.taskId)) {
      const renewed = new Promise((resolve) => relinks.set(work.taskId, resolve));
      tell({ taskId: work.taskId, event: 'linkExpired' });
      url = await renewed;
    }
    const failure = config.keepFails?.[work.taskId];
    for (const received of [400, total]) {
      await step();
      if (failure && received === total) {
        work.state = 'missing';
        tell({ taskId: work.taskId, event: 'failed', message: failure });
        return;
      }
      work.received = received;
      tell({ taskId: work.taskId, event: 'progress', received, total });
    }
    await step();
    const fileUri = `file://${LIBRARY_FOLDER}/${encodeURIComponent(work.fileName)}`;
    Object.assign(work, { state: 'kept', url, fileUri, size: total });
    tell({ taskId: work.taskId, event: 'kept', work: { ...work, warnings: [...work.warnings] } });
  }

  const heldAs = (rid, kind) => {
    if (resources.get(rid) !== kind) throw `resource id ${rid} is invalid`;
  };

  const OPEN_URL = String.raw`^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+`;
  // \w in the Unicode sense, as the host matches it.
  const openUrl = new RegExp(OPEN_URL.replaceAll(String.raw`\w`, String.raw`[\p{L}\p{N}_]`), 'u');

  async function download(args, read, thenInstall) {
    const channel = openChannel(args.onEvent);
    // A refused call still ends the channel, so that the page lets it go.
    try {
      heldAs(read.resourceId('rid'), 'update');
    } catch (refusal) {
      channel.end();
      throw refusal;
    }
    const size = 'updateSize' in config ? config.updateSize : 1000;
    const messages = [
      { event: 'Started', data: { contentLength: size } },
      ...(config.chunks ?? [250, 250, 250, 250]).map((n) => ({ event: 'Progress', data: { chunkLength: n } })),
      { event: 'Finished' },
    ];
    for (const message of messages) {
      await wait(config.chunkDelayMs ?? 400);
      channel.send(message);
    }
    channel.end();
    return thenInstall ? null : hold('downloaded');
  }

  const commands = {
    'plugin:shell|open': async (args, read) => {
      const url = read.text('path');
      read.absent('with', 'no program may be named');
      if (!openUrl.test(url)) throw `Scoped command argument at position 0 was found, but failed regex validation ${OPEN_URL}`;
      return null;
    },
    'plugin:updater|check': async () => {
      await wait(config.checkDelayMs ?? 0);
      if (config.checkFails) throw config.checkFails;
      if (!config.update) return null;
      return {
        currentVersion: '0.1.6',
        version: '0.1.7',
        date: null,
        body: null,
        rawJson: {},
        ...config.update,
        rid: hold('update'),
      };
    },
    'plugin:updater|download': (args, read) => download(args, read, false),
    'plugin:updater|install': async (_args, read) => {
      const updateRid = read.resourceId('updateRid');
      const bytesRid = read.resourceId('bytesRid');
      heldAs(updateRid, 'update');
      heldAs(bytesRid, 'downloaded');
      return null;
    },
    'plugin:updater|download_and_install': (args, read) => download(args, read, true),
    'plugin:resources|close': async (_args, read) => {
      const rid = read.resourceId('rid');
      if (!resources.delete(rid)) throw `resource id ${rid} is invalid`;
      return null;
    },
    // Neither answers: the process ends.
    'plugin:process|exit': async (_args, read) => {
      read.optionalInt('code');
      return never();
    },
    'plugin:process|restart': never,
    'plugin:clipboard-manager|read_text': async () => {
      if (clipboard === null) throw 'the clipboard holds no text';
      return clipboard;
    },
    'plugin:clipboard-manager|write_text': async (_args, read) => {
      clipboard = read.text('text');
      return null;
    },
    'plugin:credentials|get': async () => ({ token: store.token, storeAvailable: store.available }),
    'plugin:credentials|set': async (_args, read) => {
      store.token = read.text('token');
      return { storeAvailable: store.available };
    },
    'plugin:credentials|delete': async () => {
      store.token = null;
      return { storeAvailable: store.available };
    },
    'plugin:notification|notify': async (args, read) => {
      read.text('title');
      read.text('body');
      const task = args.taskId;
      if (!((typeof task === 'string' && task !== '') || Number.isInteger(task))) throw read.invalid('taskId', 'expected a task id');
      if (!config.shown) return { shown: false };
      shownNotices.push(task);
      return { shown: true };
    },
    'plugin:notification|listen': async (args, read) => {
      if (!('onEvent' in args)) throw read.invalid('onEvent', 'expected a channel');
      noticeListener = openChannel(args.onEvent);
      return null;
    },
    'plugin:accessibility|announce': async (_args, read) => {
      const text = read.text('text');
      if (/^[ \t\r\n]*$/.test(text)) throw read.invalid('text', 'expected a line to say');
      return null;
    },
  };

  // The account each kept task belongs to; works given in the config have none
  // and go to the first account that lists the library, as records from before
  // records carried the account do.
  const accounts = new Map();
  const accountOf = (read) => {
    const account = read.text('account');
    if (account.length === 0 || account.length > 256) throw read.invalid('account', 'expected an account of 1 to 256 characters');
    return account;
  };

  // The library's own commands, worded as the host words its refusals.
  Object.assign(commands, {
    'plugin:library|list': async (_args, read) => {
      const account = accountOf(read);
      for (const taskId of library.keys()) if (!accounts.has(taskId)) accounts.set(taskId, account);
      return {
        folder: LIBRARY_FOLDER,
        works: [...library.values()]
          .filter((work) => accounts.get(work.taskId) === account)
          .map((work) => ({ ...work, warnings: [...work.warnings] })),
      };
    },
    'plugin:library|keep': async (args, read) => {
      const taskId = read.text('taskId');
      if (taskId === '') throw read.invalid('taskId', 'expected a task id');
      const url = read.text('url');
      if (!/^https?:\/\//.test(url)) throw read.invalid('url', 'expected an http or https link');
      const sellingPoint = read.text('sellingPoint');
      if (args.market !== 'cn' && args.market !== 'overseas') throw read.invalid('market', 'expected "cn" or "overseas"');
      if (args.completedAt != null && typeof args.completedAt !== 'string') throw read.invalid('completedAt', 'expected a time or null');
      if (args.pointsUsed != null && typeof args.pointsUsed !== 'number') throw read.invalid('pointsUsed', 'expected a number or null');
      const account = accountOf(read);
      // A task belongs to one account: kept for any, it is kept.
      const known = library.get(taskId);
      if (known && known.state !== 'missing') return null;
      accounts.set(taskId, account);
      const work = {
        taskId,
        state: 'downloading',
        fileName: `${sellingPoint.slice(0, 40) || taskId}.webm`,
        url: null,
        fileUri: null,
        sellingPoint,
        market: args.market,
        completedAt: args.completedAt ?? null,
        pointsUsed: args.pointsUsed ?? null,
        size: null,
        received: 0,
        warnings: [],
      };
      library.set(taskId, work);
      void fetchInto(work, url);
      return null;
    },
    'plugin:library|listen': async (args, read) => {
      if (!('onEvent' in args)) throw read.invalid('onEvent', 'expected a channel');
      libraryListener = openChannel(args.onEvent);
      return null;
    },
    'plugin:library|relink': async (_args, read) => {
      const taskId = read.text('taskId');
      const url = read.text('url');
      if (!/^https?:\/\//.test(url)) throw read.invalid('url', 'expected an http or https link');
      const renew = relinks.get(taskId);
      if (!renew) throw `No download of task ${taskId} waits for a link`;
      relinks.delete(taskId);
      renew(url);
      return null;
    },
    'plugin:library|reveal': async (_args, read) => {
      const taskId = read.text('taskId');
      if (library.get(taskId)?.state !== 'kept') throw `The video of task ${taskId} is not kept on this computer`;
      return null;
    },
  });

  async function invoke(command, args = {}) {
    const plain = JSON.parse(JSON.stringify(args ?? {}));
    calls.push({ command, args: plain });
    if (!Object.hasOwn(commands, command)) throw `Command ${command} not allowed by ACL`;
    if (typeof plain !== 'object' || Array.isArray(plain)) throw `Command ${command} expects its arguments as one JSON object`;
    return commands[command](plain, reader(command, plain));
  }

  // The user clicks a notice shown about the task: the host raises the window
  // and tells the listener.
  function activateNotice(taskId) {
    if (!shownNotices.includes(taskId)) throw new Error(`no notice about task ${taskId} was shown`);
    if (noticeListener) noticeListener.send({ taskId });
  }

  // As the host hands channel payloads over: in batches of [channel, payload] pairs.
  Object.defineProperty(window, '__talvorinDeliver', {
    value: (batch) => {
      for (const [id, payload] of batch) deliver(id, payload);
    },
  });
  Object.defineProperty(window, '__TALVORIN__', {
    value: Object.freeze({
      version: 1,
      invoke,
      registerChannel: (receive) => {
        const id = nextChannel++;
        receivers.set(id, receive);
        return id;
      },
      unregisterChannel: (id) => receivers.delete(id),
      credentials: Object.freeze({ token: store.token, storeAvailable: store.available }),
    }),
  });
  Object.defineProperty(window, '__hostCalls', { value: calls });
  Object.defineProperty(window, '__hostCommands', { value: Object.freeze(Object.keys(commands)) });
  Object.defineProperty(window, '__hostActivateNotice', { value: activateNotice });
}
