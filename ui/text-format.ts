// Small formatting rules shared by the views. Lengths are UTF-16 code units,
// which is what String.prototype.length and slice count.

/** The first `limit` UTF-16 code units of a text. */
export function leadingUnits(text: string, limit: number): string {
  return text.length > limit ? text.slice(0, limit) : text;
}

/** A number in its shortest decimal form (1, 1.5); nothing for an absent value. */
export function shortNumber(value: unknown): string {
  if (typeof value === 'number') return Number.isFinite(value) ? String(value) : '';
  if (typeof value === 'string') return value;
  return '';
}

/** Any JSON value as a line of text: texts unchanged, numbers shortest, absent as nothing. */
export function plainValue(value: unknown): string {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  if (typeof value === 'number') return shortNumber(value);
  if (typeof value === 'boolean') return String(value);
  return JSON.stringify(value);
}

function twoDigits(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

/** An ISO 8601 instant in local time as YYYY/MM/DD HH:mm; empty when absent or not a date. */
export function localDateTime(iso: string | null | undefined): string {
  if (!iso) return '';
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  return (
    `${date.getFullYear()}/${twoDigits(date.getMonth() + 1)}/${twoDigits(date.getDate())} ` +
    `${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`
  );
}
