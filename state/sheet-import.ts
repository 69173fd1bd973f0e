// A sheet the seller chose, onto the board: refused whole when it is too big
// or too long to be a batch, before anything of it is read into rows; else its
// good rows are added and every bad line is named by its number.

import {
  BOARD_ROW_LIMIT,
  decodeSheet,
  megabytes,
  rowFromLine,
  sheetRecords,
  SHEET_BYTE_LIMIT,
  type DraftRow,
  type SheetError,
} from './batch-rows';
import { addDraftRows, BoardFull } from './batch-store';

/** Problem lines shown one by one; the others are counted. */
export const SHOWN_PROBLEMS = 20;

export interface SheetImport {
  added: number;
  /** The sheet's problems: one line each, at most SHOWN_PROBLEMS. */
  problems: string[];
  /** Problems not among `problems`. */
  more: number;
  /** Why nothing of the sheet was added; null when it was read. */
  refusal: string | null;
}

const refused = (refusal: string): SheetImport => ({ added: 0, problems: [], more: 0, refusal });

interface ReadSheet {
  rows: DraftRow[];
  /** The first SHOWN_PROBLEMS lines that make no row. */
  errors: SheetError[];
  errorCount: number;
}

/**
 * The rows of a sheet's bytes and its first problems, by line; or why the
 * sheet is refused. Reading stops at the first row over the board's limit;
 * bad lines are counted and only the first few are kept.
 */
export function readSheet(name: string, bytes: Uint8Array): ReadSheet | { refusal: string } {
  if (bytes.length > SHEET_BYTE_LIMIT) return { refusal: tooBig(name, bytes.length) };
  const read: ReadSheet = { rows: [], errors: [], errorCount: 0 };
  for (const record of sheetRecords(decodeSheet(bytes).text)) {
    const row = rowFromLine(record);
    if ('message' in row) {
      read.errorCount += 1;
      if (read.errors.length < SHOWN_PROBLEMS) read.errors.push(row);
    } else if (read.rows.push(row) > BOARD_ROW_LIMIT) {
      return { refusal: `表格 ${name} 超过 ${BOARD_ROW_LIMIT} 行, 批量表一次最多 ${BOARD_ROW_LIMIT} 行, 请分成几个表格导入` };
    }
  }
  return read;
}

function tooBig(name: string, size: number): string {
  return `表格 ${name} 有 ${megabytes(size)}, 超过 ${SHEET_BYTE_LIMIT / (1024 * 1024)}MB, 请分成几个表格导入`;
}

/** Reads the sheet and adds its rows, with the images they name. */
export async function importSheet(sheet: File, images: readonly File[]): Promise<SheetImport> {
  // Told by the file's size, before its bytes are read at all.
  if (sheet.size > SHEET_BYTE_LIMIT) return refused(tooBig(sheet.name, sheet.size));
  const read = readSheet(sheet.name, new Uint8Array(await sheet.arrayBuffer()));
  if ('refusal' in read) return refused(read.refusal);
  let added;
  try {
    added = await addDraftRows(read.rows, images);
  } catch (error) {
    if (error instanceof BoardFull) return refused(error.message);
    throw error;
  }
  // A row that cannot be sent is on the board in red, and named here by its line too.
  const invalid = added.flatMap((row) =>
    row.problem !== null && row.line !== null ? [{ line: row.line, message: `第 ${row.line} 行: ${row.problem}` }] : [],
  );
  // The first of both lists are the first of all.
  const problems = [...read.errors, ...invalid].sort((a, b) => a.line - b.line);
  const count = read.errorCount + invalid.length;
  return {
    added: added.length,
    problems: problems.slice(0, SHOWN_PROBLEMS).map((problem) => problem.message),
    more: count - Math.min(count, SHOWN_PROBLEMS),
    refusal: null,
  };
}
