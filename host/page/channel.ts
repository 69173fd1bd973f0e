import type { ChannelPayload, TalvorinHost } from './bridge';

type ChannelHost = Pick<TalvorinHost, 'registerChannel' | 'unregisterChannel'>;

export const BRIDGE_UNAVAILABLE = 'The Talvorin host bridge is unavailable: window.__TALVORIN__ is not defined';

export function currentHost(): TalvorinHost | undefined {
  return (globalThis as { __TALVORIN__?: TalvorinHost }).__TALVORIN__;
}

/**
 * The page end of a progress channel. The host numbers its messages 0, 1, 2, …
 * and ends with a marker carrying the index one past the last message; they may
 * arrive in any order. The handler sees the messages strictly in index order:
 * early ones are held until the gap before them is filled, and the channel
 * closes once every message before the end marker has been handed over.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  #next = 0;
  #held = new Map<number, T>();
  #end: number | null = null;
  #closed = false;
  #host: ChannelHost;

  constructor(onmessage: (message: T) => void = () => {}, host: ChannelHost | undefined = currentHost()) {
    if (!host) throw new Error(BRIDGE_UNAVAILABLE);
    this.onmessage = onmessage;
    this.#host = host;
    this.id = host.registerChannel((payload) => this.receive(payload as ChannelPayload<T>));
  }

  get closed(): boolean {
    return this.#closed;
  }

  receive(payload: ChannelPayload<T>): void {
    if (this.#closed) return;
    if ('end' in payload) {
      this.#end = payload.index;
    } else if (payload.index === this.#next) {
      this.#hand(payload.message);
      while (this.#held.has(this.#next)) {
        const message = this.#held.get(this.#next) as T;
        this.#held.delete(this.#next);
        this.#hand(message);
      }
    } else if (payload.index > this.#next) {
      this.#held.set(payload.index, payload.message);
    }
    if (this.#end !== null && this.#next >= this.#end) this.#close();
  }

  // How the channel travels inside a command's arguments.
  toJSON(): { __talvorinChannel: number } {
    return { __talvorinChannel: this.id };
  }

  #hand(message: T): void {
    this.#next += 1;
    try {
      this.onmessage(message);
    } catch (error) {
      // One failing handler call must not stall the messages after it.
      console.error(error);
    }
  }

  #close(): void {
    this.#closed = true;
    this.#held.clear();
    this.#host.unregisterChannel(this.id);
  }
}
