/**
 * The JSON value stored under `key`, or undefined when there is none or it
 * cannot be read or parsed: a kept record that is unusable is ignored, never
 * an error at start.
 */
export function readStoredJson(storage: Storage | null, key: string): unknown {
  let raw: string | null;
  try {
    raw = storage ? storage.getItem(key) : null;
  } catch {
    return undefined;
  }
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return undefined;
  }
}
