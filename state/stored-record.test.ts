import { openLocalStorage, readRecord, removeRecord, writeRecord } from './stored-record';

const KEY = 'talvorin-test-record';

function refusing(error: Error): Storage {
  return {
    length: 0,
    clear: () => {},
    key: () => null,
    getItem: () => {
      throw error;
    },
    setItem: () => {
      throw error;
    },
    removeItem: () => {
      throw error;
    },
  };
}

beforeEach(() => localStorage.clear());

describe('a stored record', () => {
  it('is written compactly as state and version and read back', () => {
    expect(writeRecord(localStorage, KEY, { user: { aiPoints: 2 }, token: null }, 3)).toBeNull();
    expect(localStorage.getItem(KEY)).toBe('{"state":{"user":{"aiPoints":2},"token":null},"version":3}');
    expect(readRecord(localStorage, KEY)).toEqual({ state: { user: { aiPoints: 2 }, token: null }, version: 3 });
  });

  it.each([
    ['nothing stored', null],
    ['text that is no JSON', '{"state":'],
    ['a number', '5'],
    ['an array', '[{"state":{}}]'],
    ['null', 'null'],
  ])('is absent when there is %s', (_, stored) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    expect(readRecord(localStorage, KEY)).toBeUndefined();
  });

  it('answers why a write was refused, and reads and removes nothing from refusing storage', () => {
    expect(writeRecord(null, KEY, {}, 0)).toBe('local storage is unavailable');
    const storage = refusing(new Error('QuotaExceededError'));
    expect(writeRecord(storage, KEY, {}, 0)).toBe('Error: QuotaExceededError');
    expect(readRecord(storage, KEY)).toBeUndefined();
    expect(() => removeRecord(storage, KEY)).not.toThrow();
  });

  it('is removed', () => {
    writeRecord(localStorage, KEY, { a: 1 }, 1);
    removeRecord(localStorage, KEY);
    expect(localStorage.getItem(KEY)).toBeNull();
  });
});

describe('local storage', () => {
  it('is opened, and a probe write leaves nothing behind', () => {
    expect(openLocalStorage()).toBe(localStorage);
    expect(openLocalStorage(`${KEY}:probe`)).toBe(localStorage);
    expect(localStorage.getItem(`${KEY}:probe`)).toBeNull();
  });

  it('is null when the web view refuses a probe write', () => {
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    try {
      expect(openLocalStorage()).toBe(localStorage);
      expect(openLocalStorage(`${KEY}:probe`)).toBeNull();
    } finally {
      setItem.mockRestore();
    }
  });
});
