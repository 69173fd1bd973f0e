// The rows of the batch board, each a product image × a selling point × a
// market, read from a spreadsheet the seller saved as CSV or TSV, from typed
// lines or from dropped images, and checked before anything is sent. The
// caller reads the files; this only sees their bytes and facts.

import { MarketOptions, type Market } from '../service/brief';
import { MAX_IMAGE_BYTES, PRODUCT_IMAGE_TYPES, VALUE_PROP_LIMIT, VALUE_PROP_MINIMUM, valuePropLength } from './product-input';

export interface DraftRow {
  /** The line of the sheet or of the typed text the row came from; null for dropped images. */
  line: number | null;
  imagePath: string;
  sellingPoint: string;
  market: Market;
}

/** What the host found at a row's image path. `type` is the file's MIME type. */
export interface ImageFacts {
  size: number;
  readable: boolean;
  type: string;
}

export interface SheetLine {
  /** 1-based line of the file the record starts on; for an unclosed quote, the line the quote opens on. */
  line: number;
  cells: string[];
  /** Why the record could not be read; its cells are then empty. */
  error?: string;
}

/** Most rows the board holds; a sheet with more is refused whole. */
export const BOARD_ROW_LIMIT = 1000;
/** Largest sheet read: 1 000 rows of long paths and selling points fit many times over. */
export const SHEET_BYTE_LIMIT = 4 * 1024 * 1024;
/** Longest cell read: a few times the longest selling point, with room for a long image path. */
export const CELL_LIMIT = 5 * VALUE_PROP_LIMIT;

const UTF8_BOM = [0xef, 0xbb, 0xbf];

export type SheetEncoding = 'utf-8' | 'gb18030' | 'utf-16le' | 'utf-16be';

/**
 * The text of a saved sheet. Spreadsheets on Chinese Windows save CSV in the
 * local code page, so bytes that are not UTF-8 are read as GB18030, which
 * covers GBK and GB2312. "Unicode text" is UTF-16 with its BOM.
 */
export function decodeSheet(bytes: Uint8Array): { text: string; encoding: SheetEncoding } {
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return utf16(bytes, 'utf-16le');
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return utf16(bytes, 'utf-16be');
  const body = UTF8_BOM.every((byte, i) => bytes[i] === byte) ? bytes.subarray(UTF8_BOM.length) : bytes;
  try {
    return { text: new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(body), encoding: 'utf-8' };
  } catch {
    return { text: withoutBom(new TextDecoder('gb18030').decode(body)), encoding: 'gb18030' };
  }
}

function utf16(bytes: Uint8Array, encoding: 'utf-16le' | 'utf-16be'): { text: string; encoding: SheetEncoding } {
  return { text: new TextDecoder(encoding, { ignoreBOM: true }).decode(bytes.subarray(2)), encoding };
}

function withoutBom(text: string): string {
  return text.startsWith('\uFEFF') ? text.slice(1) : text;
}

/** Length of the line break at `at`: CRLF, LF or a lone CR; 0 when there is none. */
function breakLength(text: string, at: number): number {
  if (text[at] === '\r') return text[at + 1] === '\n' ? 2 : 1;
  return text[at] === '\n' ? 1 : 0;
}

function separatorOf(text: string): ',' | '\t' {
  const first = text.split(/\r\n|\n|\r/).find((line) => line.trim() !== '');
  return first?.includes('\t') ? '\t' : ',';
}

interface Cursor {
  at: number;
  line: number;
}

interface ReadRecord {
  record: SheetLine;
  next: Cursor;
}

/** Control characters a cell never keeps: C0 but tab, and the line breaks the reader handles. */
function dropped(code: number): boolean {
  return code < 0x20 && code !== 0x09 && code !== 0x0a && code !== 0x0d;
}

/**
 * One record from `from`, quoted fields as RFC 4180 has them, each character
 * looked at once. A quote left open runs to the end of the text only once:
 * every later quote pairs up inside it, so none reads on to the end again.
 */
function readRecord(text: string, from: Cursor, separator: string): ReadRecord {
  const cells: string[] = [];
  let cell = '';
  // Only spaces so far, so an opening quote may still come.
  let blank = true;
  let quoted = false;
  let cellWasQuoted = false;
  let overlong = false;
  let quote: Cursor = from;
  let { at, line } = from;
  // Spaces past the limit are dropped quietly: trimming would drop them anyway.
  const add = (chars: string) => {
    if (cell.length + chars.length <= CELL_LIMIT) cell += chars;
    else if (chars.trim() !== '') overlong = true;
  };
  const unclosed = (): ReadRecord => {
    // Everything after the open quote would fall into one field; give up only
    // on its line and read on from the next.
    let end = quote.at;
    while (end < text.length && breakLength(text, end) === 0) end += 1;
    return {
      record: { line: quote.line, cells: [], error: '引号没有闭合' },
      next: { at: end + breakLength(text, end), line: quote.line + 1 },
    };
  };
  const finished = (next: Cursor): ReadRecord => {
    cells.push(cell);
    if (overlong) return { record: { line: from.line, cells: [], error: `有一格超过 ${CELL_LIMIT} 字` }, next };
    return { record: { line: from.line, cells }, next };
  };
  while (at < text.length) {
    const char = text[at];
    const lineBreak = breakLength(text, at);
    if (quoted) {
      if (char === '"' && text[at + 1] === '"') {
        add('"');
        at += 2;
      } else if (char === '"') {
        quoted = false;
        at += 1;
      } else if (lineBreak > 0) {
        add('\n');
        at += lineBreak;
        line += 1;
      } else {
        if (!dropped(char.charCodeAt(0))) add(char);
        at += 1;
      }
    } else if (char === separator) {
      cells.push(cell);
      cell = '';
      blank = true;
      cellWasQuoted = false;
      at += 1;
    } else if (lineBreak > 0) {
      return finished({ at: at + lineBreak, line: line + 1 });
    } else if (char === '"' && !cellWasQuoted && blank) {
      // Spaces typed after a comma and before an opening quote are not part of the field.
      quoted = true;
      cellWasQuoted = true;
      cell = '';
      quote = { at, line };
      at += 1;
    } else {
      if (!dropped(char.charCodeAt(0))) {
        add(char);
        if (char.trim() !== '') blank = false;
      }
      at += 1;
    }
  }
  if (quoted) return unclosed();
  return finished({ at, line });
}

function columnTitle(cell: string | undefined): string {
  return (cell ?? '')
    .trim()
    .toLowerCase()
    .replace(/[\s_-]+/g, ' ');
}

const COLUMN_TITLES: readonly ReadonlySet<string>[] = [
  new Set(['image', 'images', 'image path', 'product image', 'product image path', '图片', '图片路径', '产品图', '产品图片']),
  new Set(['selling point', 'selling points', 'value prop', '卖点', '一句卖点']),
  new Set(['market', '市场', '目标市场']),
];

// No real row holds its column's own title: no image is at the path "image",
// no market is called "market".
function isHeader(cells: readonly string[]): boolean {
  return COLUMN_TITLES.some((titles, column) => titles.has(columnTitle(cells[column])));
}

/**
 * The records of a CSV or TSV sheet, one at a time: tab-separated when the
 * first non-blank line holds a tab, comma-separated otherwise. Blank lines and
 * a header row are left out.
 */
export function* sheetRecords(text: string): Generator<SheetLine> {
  const source = withoutBom(text);
  const separator = separatorOf(source);
  let cursor: Cursor = { at: 0, line: 1 };
  let first = true;
  while (cursor.at < source.length) {
    const { record, next } = readRecord(source, cursor, separator);
    cursor = next;
    if (record.error === undefined && record.cells.every((cell) => cell.trim() === '')) continue;
    const header = first && record.error === undefined && isHeader(record.cells);
    first = false;
    if (!header) yield record;
  }
}

/** All the records of a sheet (sheetRecords). */
export function parseSheet(text: string): SheetLine[] {
  return [...sheetRecords(text)];
}

const MARKET_WORDS: ReadonlyMap<string, Market> = new Map([
  ['cn', 'cn'],
  ['国内', 'cn'],
  ['domestic', 'cn'],
  ['en', 'overseas'],
  ['overseas', 'overseas'],
  ['海外', 'overseas'],
  ['intl', 'overseas'],
]);

/** The market a seller wrote, case and surrounding spaces ignored; null when it names none. */
export function readMarket(text: string): Market | null {
  return MARKET_WORDS.get(text.trim().toLowerCase()) ?? null;
}

function marketProblem(given: string): string {
  const text = given.trim();
  return text === '' ? '请填写市场: 国内 (cn) 或 海外 (overseas)' : `不认识的市场 "${text}", 请填 国内 (cn) 或 海外 (overseas)`;
}

/** Rounded up, so a file just over the limit never reads as exactly 10MB. */
export function megabytes(size: number): string {
  return `${Math.ceil((size / (1024 * 1024)) * 10) / 10}MB`;
}

/** Why the row cannot be made, in words for the seller; null when it can. */
export function checkRow(row: DraftRow, image: ImageFacts | undefined): string | null {
  // Counted as the service counts it: a row it would refuse is never sent.
  const length = valuePropLength(row.sellingPoint);
  if (length < VALUE_PROP_MINIMUM) return `卖点至少 ${VALUE_PROP_MINIMUM} 字, 现在 ${length} 字`;
  if (length > VALUE_PROP_LIMIT) return `卖点最多 ${VALUE_PROP_LIMIT} 字, 现在 ${length} 字`;
  if (readMarket(row.market) === null) return marketProblem(row.market);
  const path = row.imagePath.trim();
  if (path === '') return '请填写图片路径';
  if (image === undefined) return `找不到图片 ${path}`;
  if (!image.readable) return `无法读取图片 ${path}`;
  if (image.size > MAX_IMAGE_BYTES) return `图片 ${path} 有 ${megabytes(image.size)}, 超过 10MB, 请压缩后再传`;
  if (!PRODUCT_IMAGE_TYPES.includes(image.type.trim().toLowerCase())) return `图片 ${path} 不是 PNG / JPG / WebP`;
  return null;
}

/** A line of a sheet that makes no row; `message` names the line. */
export interface SheetError {
  line: number;
  message: string;
}

export interface SheetRows {
  rows: DraftRow[];
  errors: SheetError[];
}

const COLUMNS = 3;

/**
 * The row of a sheet's record whose columns are image path, selling point and
 * market, or why it makes none. Empty cells after the third are ignored, since
 * spreadsheets pad every row to the widest one.
 */
export function rowFromLine({ line, cells, error }: SheetLine): DraftRow | SheetError {
  const fail = (reason: string): SheetError => ({ line, message: `第 ${line} 行: ${reason}` });
  if (error !== undefined) return fail(error);
  const filled = cells.length > COLUMNS && cells.slice(COLUMNS).every((cell) => cell.trim() === '') ? COLUMNS : cells.length;
  if (filled !== COLUMNS) return fail(`应有 ${COLUMNS} 列 (图片路径, 卖点, 市场), 这一行有 ${filled} 列`);
  const market = readMarket(cells[2]);
  if (market === null) return fail(marketProblem(cells[2]));
  return { line, imagePath: cells[0].trim(), sellingPoint: cells[1].trim(), market };
}

/** The rows of a sheet's records, and the lines that make none. */
export function rowsFromSheet(lines: readonly SheetLine[]): SheetRows {
  const result: SheetRows = { rows: [], errors: [] };
  for (const line of lines) {
    const read = rowFromLine(line);
    if ('message' in read) result.errors.push(read);
    else result.rows.push(read);
  }
  return result;
}

/** The chosen markets once each, in the order the market buttons show them. */
function inOrder(markets: readonly Market[]): Market[] {
  return MarketOptions.map((option) => option.value).filter((market) => markets.includes(market));
}

/** A row per typed selling point per market, numbered by the typed line. */
export function rowsFromTyping(text: string, imagePath: string, markets: readonly Market[]): DraftRow[] {
  const chosen = inOrder(markets);
  return text.split(/\r\n|\n|\r/).flatMap((typed, index) => {
    const sellingPoint = typed.trim();
    if (sellingPoint === '') return [];
    return chosen.map((market) => ({ line: index + 1, imagePath, sellingPoint, market }));
  });
}

/** A row per dropped image per market, all with the same selling point. */
export function rowsFromImages(paths: readonly string[], sellingPoint: string, markets: readonly Market[]): DraftRow[] {
  const chosen = inOrder(markets);
  const text = sellingPoint.trim();
  return paths.flatMap((imagePath) => chosen.map((market) => ({ line: null, imagePath, sellingPoint: text, market })));
}

/** Equal for rows that would make the same video, wherever they came from. */
export function rowKey(row: DraftRow): string {
  return JSON.stringify([row.imagePath, row.sellingPoint.trim(), row.market]);
}
