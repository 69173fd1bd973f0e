// The versioned records kept in local storage, each under a key of its own as
// {"state": …, "version": n}. A kept record that is unusable is ignored, never
// an error at start; a refused write is answered to the caller, which decides
// how it warns.

export interface StoredRecord {
  state: unknown;
  version: unknown;
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * Local storage, or null when the web view refuses it (reading it throws).
 * With `probe`, a write under that key must succeed as well.
 */
export function openLocalStorage(probe?: string): Storage | null {
  try {
    const storage = window.localStorage;
    if (!storage) return null;
    if (probe !== undefined) {
      storage.setItem(probe, '1');
      storage.removeItem(probe);
    }
    return storage;
  } catch {
    return null;
  }
}

/** The record under `key`, or undefined when there is none, or it cannot be read, parsed or is no object. */
export function readRecord(storage: Storage | null, key: string): StoredRecord | undefined {
  let raw: string | null;
  try {
    raw = storage ? storage.getItem(key) : null;
  } catch {
    return undefined;
  }
  if (raw === null) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw) as unknown;
  } catch {
    return undefined;
  }
  return isPlainObject(parsed) ? { state: parsed.state, version: parsed.version } : undefined;
}

/** Writes the record, compact; answers why it was refused, or null once it is written. */
export function writeRecord(
  storage: Storage | null,
  key: string,
  state: Record<string, unknown>,
  version: number,
): string | null {
  if (!storage) return 'local storage is unavailable';
  try {
    storage.setItem(key, JSON.stringify({ state, version }));
    return null;
  } catch (error) {
    return String(error);
  }
}

export function removeRecord(storage: Storage | null, key: string): void {
  try {
    storage?.removeItem(key);
  } catch {
    // Storage that cannot be read holds no record either.
  }
}
