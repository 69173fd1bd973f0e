import { BOARD_ROW_LIMIT, SHEET_BYTE_LIMIT } from './batch-rows';
import { addRows, BoardFull, INVALID_POINT_KEPT, keepBatchBoard, useBatchStore } from './batch-store';
import { rowsFromTyping } from './batch-rows';
import { useSessionStore } from './session-store';
import { importSheet, readSheet, SHOWN_PROBLEMS } from './sheet-import';

vi.mock('../host/page/bridge', () => ({
  credentials: { readToken: () => null, saveToken: async () => {}, deleteToken: async () => {}, storeAvailable: () => true },
  notifyDesktop: async () => true,
}));

const cup = () => new File([new Uint8Array([137, 80, 78, 71, 1, 2, 3])], 'cup.png', { type: 'image/png' });
const sheetFile = (text: string, name = 'rows.csv') => new File([text], name, { type: 'text/csv' });
/** `count` good lines, each its own row, all on cup.png. */
const goodLines = (count: number, from = 0) =>
  Array.from({ length: count }, (_, i) => `cup.png,保温杯子好用 ${from + i},cn`).join('\n');

let stop: () => void = () => {};
beforeEach(() => {
  localStorage.clear();
  useSessionStore.setState({ token: 't-ann', user: { aiPoints: 3, id: 1, account: 'ann' }, isLoggedIn: true });
  stop = keepBatchBoard(useSessionStore);
});
afterEach(() => {
  stop();
  useSessionStore.setState({ token: null, user: null, isLoggedIn: false });
});

const boardSize = () => useBatchStore.getState().rows.length;

describe('importing a sheet', () => {
  it.each<[string, () => File, string]>([
    [
      'a 6 MB sheet, by its size alone',
      () => sheetFile('x'.repeat(6 * 1024 * 1024), 'big.csv'),
      '表格 big.csv 有 6MB, 超过 4MB, 请分成几个表格导入',
    ],
    [
      'a sheet one row over the cap',
      () => sheetFile(`图片,卖点,市场\n${goodLines(BOARD_ROW_LIMIT + 1)}`),
      `表格 rows.csv 超过 ${BOARD_ROW_LIMIT} 行, 批量表一次最多 ${BOARD_ROW_LIMIT} 行, 请分成几个表格导入`,
    ],
  ])('refuses %s, adding nothing', async (_, sheet, refusal) => {
    expect(await importSheet(sheet(), [cup()])).toEqual({ added: 0, problems: [], more: 0, refusal });
    expect(boardSize()).toBe(0);
  });

  it('takes a sheet of exactly the cap, then refuses any row more and says why', async () => {
    expect((await importSheet(sheetFile(goodLines(BOARD_ROW_LIMIT)), [cup()])).added).toBe(BOARD_ROW_LIMIT);
    expect(await importSheet(sheetFile(goodLines(2, BOARD_ROW_LIMIT)), [cup()])).toEqual({
      added: 0,
      problems: [],
      more: 0,
      refusal: `批量表最多 ${BOARD_ROW_LIMIT} 行: 已有 ${BOARD_ROW_LIMIT} 行, 这次要添加 2 行, 请先删去一些行`,
    });
    await expect(addRows(rowsFromTyping('一手就能拧开', 'cup.png', ['cn']), [cup()])).rejects.toBeInstanceOf(BoardFull);
    expect(boardSize()).toBe(BOARD_ROW_LIMIT);
  });

  it('shows the first 20 of 10 000 bad lines and counts the rest', async () => {
    const lines = Array.from({ length: 10_000 }, (_, i) => `bad${i}.png,只有两列`);
    const result = await importSheet(sheetFile(['cup.png,保温杯子好用,cn', ...lines].join('\n')), [cup()]);
    expect(result.added).toBe(1);
    expect(result.problems).toHaveLength(SHOWN_PROBLEMS);
    expect(result.problems[0]).toBe('第 2 行: 应有 3 列 (图片路径, 卖点, 市场), 这一行有 2 列');
    expect(result.problems.at(-1)).toMatch(/^第 21 行: /);
    expect(result.more).toBe(10_000 - SHOWN_PROBLEMS);
  });

  it('names every bad line by its number once, whatever its fault, in line order', async () => {
    const sheet = [
      '图片,卖点,市场',
      'cup.png,保温杯子好用,cn',
      'cup.png,保温杯子好用,火星',
      'missing.png,保温杯子好用,cn',
      'cup.png,短,cn',
      `cup.png,${'长'.repeat(201)},cn`,
      'cup.png,"引号没关,cn',
    ].join('\n');
    const result = await importSheet(sheetFile(sheet), [cup()]);
    expect(result).toEqual({
      added: 4,
      problems: [
        '第 3 行: 不认识的市场 "火星", 请填 国内 (cn) 或 海外 (overseas)',
        '第 4 行: 找不到图片 missing.png',
        '第 5 行: 卖点至少 5 字, 现在 1 字',
        '第 6 行: 卖点最多 200 字, 现在 201 字',
        '第 7 行: 引号没有闭合',
      ],
      more: 0,
      refusal: null,
    });
    // The rows that cannot be sent are on the board too, in red.
    expect(useBatchStore.getState().rows.map((row) => [row.line, row.stage])).toEqual([
      [2, 'waiting'],
      [4, 'invalid'],
      [5, 'invalid'],
      [6, 'invalid'],
    ]);
  });

  it('drops NUL from the cells it adds', async () => {
    await importSheet(sheetFile('cup.png,保温\0杯子\0好用,cn\0'), [cup()]);
    expect(useBatchStore.getState().rows.map((row) => [row.sellingPoint, row.market, row.stage])).toEqual([
      ['保温杯子好用', 'cn', 'waiting'],
    ]);
  });

  it('reads a sheet of exactly the byte limit', () => {
    const line = 'cup.png,保温杯子好用,cn\n';
    const bytes = new Uint8Array(SHEET_BYTE_LIMIT).fill(0x20);
    bytes.set(new TextEncoder().encode(line));
    expect(readSheet('rows.csv', bytes)).toMatchObject({ rows: [{ line: 1, sellingPoint: '保温杯子好用' }], errorCount: 0 });
    expect(readSheet('rows.csv', new Uint8Array(SHEET_BYTE_LIMIT + 1))).toEqual({
      refusal: '表格 rows.csv 有 4.1MB, 超过 4MB, 请分成几个表格导入',
    });
  });
});

describe('an invalid row', () => {
  it('keeps at most twice the selling-point limit of a huge typed selling point', async () => {
    expect(await addRows(rowsFromTyping('长'.repeat(3_000_000), 'cup.png', ['cn']), [cup()])).toBe(1);
    const [row] = useBatchStore.getState().rows;
    expect(row.stage).toBe('invalid');
    expect(row.problem).toBe('卖点最多 200 字, 现在 3000000 字');
    expect(row.sellingPoint).toHaveLength(INVALID_POINT_KEPT);
    expect(row.key.length).toBeLessThan(INVALID_POINT_KEPT + 100);
  });
});
