import { describe, expect, it, vi } from 'vitest';

import type { ChannelPayload } from './bridge';
import { Channel } from './channel';

function fakeHost() {
  const receivers = new Map<number, (payload: ChannelPayload) => void>();
  let next = 7;
  return {
    receivers,
    registerChannel: vi.fn((receive: (payload: ChannelPayload) => void) => {
      receivers.set(next, receive);
      return next++;
    }),
    unregisterChannel: vi.fn((id: number) => {
      receivers.delete(id);
    }),
  };
}

const msg = (index: number): ChannelPayload<string> => ({ index, message: `m${index}` });
const end = (index: number): ChannelPayload<string> => ({ index, end: true });

describe('Channel', () => {
  it.each([
    { label: 'in order', arrivals: [msg(0), msg(1), msg(2), end(3)] },
    { label: '2 before 1', arrivals: [msg(0), msg(2), msg(1), end(3)] },
    { label: 'reversed', arrivals: [msg(2), msg(1), msg(0), end(3)] },
    { label: 'end marker first', arrivals: [end(3), msg(2), msg(0), msg(1)] },
    { label: 'end marker before the last message', arrivals: [msg(0), msg(1), end(3), msg(2)] },
    { label: 'duplicates are dropped', arrivals: [msg(0), msg(0), msg(2), msg(1), msg(1), end(3)] },
  ])('hands messages over in index order: $label', ({ arrivals }) => {
    const host = fakeHost();
    const seen: string[] = [];
    const closedWhenSeen: boolean[] = [];
    const channel = new Channel<string>((message) => {
      seen.push(message);
      closedWhenSeen.push(channel.closed);
    }, host);
    for (const payload of arrivals) host.receivers.get(channel.id)?.(payload);
    expect(seen).toEqual(['m0', 'm1', 'm2']);
    expect(closedWhenSeen).toEqual([false, false, false]);
    expect(channel.closed).toBe(true);
    expect(host.unregisterChannel).toHaveBeenCalledTimes(1);
    expect(host.unregisterChannel).toHaveBeenCalledWith(channel.id);
  });

  it('stays open until the message before an early end marker arrives', () => {
    const host = fakeHost();
    const seen: string[] = [];
    const channel = new Channel<string>((message) => seen.push(message), host);
    channel.receive(msg(0));
    channel.receive(end(2));
    expect(channel.closed).toBe(false);
    expect(host.unregisterChannel).not.toHaveBeenCalled();
    channel.receive(msg(1));
    expect(seen).toEqual(['m0', 'm1']);
    expect(channel.closed).toBe(true);
    channel.receive(msg(2));
    expect(seen).toEqual(['m0', 'm1']);
  });

  it('closes at once on an end marker at index zero', () => {
    const host = fakeHost();
    const handler = vi.fn();
    const channel = new Channel(handler, host);
    channel.receive({ index: 0, end: true });
    expect(channel.closed).toBe(true);
    expect(handler).not.toHaveBeenCalled();
  });

  it('keeps going after a handler throws', () => {
    const host = fakeHost();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    const channel = new Channel<string>((message) => {
      seen.push(message);
      if (message === 'm0') throw new Error('boom');
    }, host);
    channel.receive(msg(1));
    channel.receive(msg(0));
    channel.receive(end(2));
    expect(seen).toEqual(['m0', 'm1']);
    expect(errors).toHaveBeenCalledTimes(1);
    expect(channel.closed).toBe(true);
  });

  it('travels in arguments as its id', () => {
    const host = fakeHost();
    const channel = new Channel(() => {}, host);
    expect(JSON.parse(JSON.stringify({ onEvent: channel }))).toEqual({ onEvent: { __talvorinChannel: 7 } });
  });

  it('needs the host bridge', () => {
    expect(() => new Channel(() => {}, undefined)).toThrow(/__TALVORIN__ is not defined/);
  });
});
