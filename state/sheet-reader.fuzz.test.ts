// Random and mutated sheets through the sheet reader, seeded so that a
// failure comes back the same: whatever the bytes, reading never throws,
// never yields more rows than the board holds, a cell longer than the limit
// or a control character, and every problem names a line of the sheet.
import { BOARD_ROW_LIMIT, CELL_LIMIT, decodeSheet, parseSheet } from './batch-rows';
import { readSheet } from './sheet-import';

/** A small seeded generator (mulberry32). */
function random(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const PIECES = [
  ',',
  '\t',
  '"',
  '""',
  '\n',
  '\r\n',
  '\r',
  ' ',
  '\0',
  '\x01',
  '\x1f',
  '\x7f',
  '\uFEFF',
  '\uD83D',
  '😀',
  'cup.png',
  '保温杯子好用',
  'cn',
  '海外',
  'image,卖点,市场',
  'a"',
];

const SEED_SHEETS = [
  '图片,卖点,市场\ncup.png,保温杯子好用,国内\nmug.png,"轻薄, 防摔",overseas\n',
  'cup.png\t杯壁双层隔热\tcn\r\nmug.png\t"一手\n就能拧开"\ten\r\n',
  'a.png,"说 ""好用"", 真的",cn\nb.png,短,cn\nc.png,保温杯子好用,火星',
];

const lineCount = (text: string) => (text.match(/\r\n|\n|\r/g)?.length ?? 0) + 1;
/** A C0 control other than the tab and line feed a cell may hold. */
const hasControl = (cell: string) => [...cell].some((char) => char < ' ' && char !== '\t' && char !== '\n');

function pick<T>(next: () => number, items: readonly T[]): T {
  return items[Math.floor(next() * items.length)];
}

/** Text made of the reader's special characters and a few real cells. */
function randomText(next: () => number): string {
  const length = Math.floor(next() * 200);
  let text = '';
  for (let i = 0; i < length; i += 1) text += pick(next, PIECES);
  return text;
}

/** A sheet that looks real, with pieces inserted, deleted or repeated. */
function mutatedText(next: () => number): string {
  let text = pick(next, SEED_SHEETS);
  const edits = 1 + Math.floor(next() * 6);
  for (let i = 0; i < edits; i += 1) {
    const at = Math.floor(next() * (text.length + 1));
    const kind = next();
    if (kind < 0.4) text = text.slice(0, at) + pick(next, PIECES) + text.slice(at);
    else if (kind < 0.7) text = text.slice(0, at) + text.slice(at + 1 + Math.floor(next() * 5));
    else if (kind < 0.9) text = text.slice(0, at) + text.slice(at, at + 20).repeat(1 + Math.floor(next() * 60)) + text.slice(at);
    else text = text.slice(0, at) + pick(next, PIECES).repeat(CELL_LIMIT) + text.slice(at);
  }
  return text;
}

/** The sheet's bytes, now and then as UTF-16 with its BOM or as stray bytes. */
function encode(next: () => number, text: string): Uint8Array {
  const form = next();
  if (form < 0.8) return new TextEncoder().encode(text);
  if (form < 0.9) {
    const bytes = [0xff, 0xfe];
    for (let i = 0; i < text.length; i += 1) bytes.push(text.charCodeAt(i) & 0xff, text.charCodeAt(i) >> 8);
    return Uint8Array.from(bytes);
  }
  return Uint8Array.from({ length: Math.floor(next() * 300) }, () => Math.floor(next() * 256));
}

/** What the reader did wrong with the sheet; none when it held. */
function faults(bytes: Uint8Array): string[] {
  const found: string[] = [];
  const text = decodeSheet(bytes).text;
  const lines = lineCount(text);
  const inRange = (line: number) => Number.isInteger(line) && line >= 1 && line <= lines;
  let previous = 1;
  for (const record of parseSheet(text)) {
    if (!inRange(record.line) || record.line < previous) found.push(`record line ${record.line} of ${lines}`);
    previous = record.line;
    for (const cell of record.cells) {
      if (cell.length > CELL_LIMIT) found.push(`a cell of ${cell.length} on line ${record.line}`);
      if (hasControl(cell)) found.push(`a control character on line ${record.line}`);
    }
  }
  const read = readSheet('fuzz.csv', bytes);
  if ('refusal' in read) return found;
  if (read.rows.length > BOARD_ROW_LIMIT) found.push(`${read.rows.length} rows`);
  for (const row of read.rows) if (!inRange(row.line ?? 0)) found.push(`row line ${row.line}`);
  for (const error of read.errors) {
    if (!inRange(error.line)) found.push(`error line ${error.line} of ${lines}`);
    if (!error.message.startsWith(`第 ${error.line} 行: `)) found.push(`error text ${error.message}`);
  }
  if (read.errorCount < read.errors.length) found.push('errors miscounted');
  return found;
}

describe('the sheet reader on random and mutated sheets', () => {
  it.each([
    ['random', 1, randomText],
    ['mutated', 2, mutatedText],
  ] as const)('holds its bounds on 2 000 %s sheets', (_, seed, make) => {
    const next = random(seed);
    for (let i = 0; i < 2000; i += 1) {
      const bytes = encode(next, make(next));
      expect(faults(bytes), `case ${i} of seed ${seed}`).toEqual([]);
    }
  });

  it('holds them on sheets around the row limit', () => {
    const next = random(3);
    for (let i = 0; i < 20; i += 1) {
      const count = BOARD_ROW_LIMIT - 10 + Math.floor(next() * 20);
      const body = Array.from({ length: count }, (_, n) => (next() < 0.1 ? randomText(next) : `p${n}.png,保温杯子好用,cn`));
      expect(faults(new TextEncoder().encode(body.join('\n'))), `case ${i}`).toEqual([]);
    }
  });
});
