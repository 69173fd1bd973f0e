// Injected into the page before its own script: plays the host's part of the
// bridge. It records the commands the page calls and, when configured, offers
// an update and reports its download. `config` comes from the test.
(config) => {
  const calls = [];
  const receivers = new Map();
  let nextChannel = 1;
  let token = null;
  // A fresh start holds neither a session nor the work kept from an earlier one.
  if (config.freshSession) {
    localStorage.removeItem('talvorin-auth');
    localStorage.removeItem('talvorin-draft');
  }

  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const channelOf = (value) => value && value.__talvorinChannel;
  const deliver = (id, payload) => {
    const receive = receivers.get(id);
    if (receive) receive(payload);
  };

  async function invoke(command, args = {}) {
    calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
    switch (command) {
      case 'plugin:shell|open':
        return null;
      case 'plugin:updater|check':
        await wait(config.checkDelayMs ?? 0);
        if (config.checkFails) throw config.checkFails;
        if (!config.update) return null;
        return { available: true, rid: 41, currentVersion: '0.1.6', date: null, rawJson: {}, ...config.update };
      case 'plugin:updater|download_and_install': {
        const id = channelOf(args.onEvent);
        const messages = [
          { event: 'Started', data: { contentLength: config.updateSize ?? 1000 } },
          ...(config.chunks ?? [250, 250, 250, 250]).map((n) => ({ event: 'Progress', data: { chunkLength: n } })),
          { event: 'Finished' },
        ];
        let index = 0;
        for (const message of messages) {
          await wait(config.chunkDelayMs ?? 400);
          deliver(id, { index: index++, message });
        }
        deliver(id, { index, end: true });
        return null;
      }
      case 'plugin:process|restart':
        return new Promise(() => {});
      case 'plugin:credentials|get':
        return token;
      case 'plugin:credentials|set':
        token = args.token ?? args.value ?? args.secret ?? null;
        return null;
      case 'plugin:credentials|delete':
        token = null;
        return null;
      case 'plugin:accessibility|announce':
        return null;
      default:
        throw `Command ${command} not found`;
    }
  }

  Object.defineProperty(window, '__talvorinDeliver', { value: deliver });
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
      credentials: Object.freeze({ token: null, storeAvailable: true }),
    }),
  });
  Object.defineProperty(window, '__hostCalls', { value: calls });
}
