import type { Market } from '../service/brief';
import { MAX_IMAGE_BYTES } from './product-input';
import {
  CELL_LIMIT,
  checkRow,
  decodeSheet,
  parseSheet,
  readMarket,
  rowKey,
  rowsFromImages,
  rowsFromSheet,
  rowsFromTyping,
  type DraftRow,
  type ImageFacts,
  type SheetLine,
} from './batch-rows';

// Known GB18030 encodings of the characters the sheets below use, so the bytes
// do not come from the decoder under test.
const GB18030: Record<string, string> = {
  图: 'cd bc',
  片: 'c6 ac',
  卖: 'c2 f4',
  点: 'b5 e3',
  市: 'ca d0',
  场: 'b3 a1',
  国: 'b9 fa',
  内: 'c4 da',
  海: 'ba a3',
  外: 'cd e2',
  保: 'b1 a3',
  温: 'ce c2',
  杯: 'b1 ad',
  子: 'd7 d3',
  好: 'ba c3',
  用: 'd3 c3',
  手: 'ca d6',
  机: 'bb fa',
  壳: 'bf c7',
  防: 'b7 c0',
  摔: 'cb a4',
  轻: 'c7 e1',
  薄: 'b1 a1',
  '，': 'a3 ac',
  '😀': '94 39 fc 36',
};

function gb18030(text: string): Uint8Array {
  return Uint8Array.from(
    [...text].flatMap((char) => {
      const code = char.codePointAt(0) ?? 0;
      if (code < 0x80) return [code];
      const hex = GB18030[char];
      if (hex === undefined) throw new Error(`no GB18030 bytes listed for ${char}`);
      return hex.split(' ').map((byte) => parseInt(byte, 16));
    }),
  );
}

const utf8 = (text: string) => new TextEncoder().encode(text);
const withUtf8Bom = (text: string) => Uint8Array.from([0xef, 0xbb, 0xbf, ...utf8(text)]);

const PNG: ImageFacts = { size: 1024, readable: true, type: 'image/png' };
const row = (changes: Partial<DraftRow> = {}): DraftRow => ({
  line: 1,
  imagePath: 'cup.png',
  sellingPoint: '保温杯子好用',
  market: 'cn',
  ...changes,
});

describe('decodeSheet', () => {
  it.each<[string, Uint8Array, string, 'utf-8' | 'gb18030']>([
    ['UTF-8', utf8('图片,卖点\ncup.png,保温杯子'), '图片,卖点\ncup.png,保温杯子', 'utf-8'],
    ['UTF-8 with its BOM stripped', withUtf8Bom('image,卖点\n'), 'image,卖点\n', 'utf-8'],
    ['a BOM alone', withUtf8Bom(''), '', 'utf-8'],
    ['no bytes', new Uint8Array(), '', 'utf-8'],
    ['GB18030 two-byte characters', gb18030('图片,卖点，市场'), '图片,卖点，市场', 'gb18030'],
    ['GB18030 four-byte characters', gb18030('好用😀\n'), '好用😀\n', 'gb18030'],
  ])('reads %s', (_, bytes, text, encoding) => {
    expect(decodeSheet(bytes)).toEqual({ text, encoding });
  });

  it.each<[string, number[], 'utf-16le' | 'utf-16be']>([
    ['UTF-16 little-endian', [0xff, 0xfe], 'utf-16le'],
    ['UTF-16 big-endian', [0xfe, 0xff], 'utf-16be'],
  ])('reads %s by its BOM, as a spreadsheet saves "Unicode text"', (_, bom, encoding) => {
    const text = '图片\t卖点\t市场\r\ncup.png\t保温杯子好用😀\t国内\r\n';
    const units = [...text].flatMap((char) => {
      const parts: number[] = [];
      for (let i = 0; i < char.length; i += 1) parts.push(char.charCodeAt(i));
      return parts;
    });
    const bytes = units.flatMap((unit) => (encoding === 'utf-16le' ? [unit & 0xff, unit >> 8] : [unit >> 8, unit & 0xff]));
    const decoded = decodeSheet(Uint8Array.from([...bom, ...bytes]));
    expect(decoded).toEqual({ text, encoding });
    expect(rowsFromSheet(parseSheet(decoded.text))).toEqual({
      rows: [{ line: 2, imagePath: 'cup.png', sellingPoint: '保温杯子好用😀', market: 'cn' }],
      errors: [],
    });
  });

  it('keeps a BOM in the middle of the text, where it is no BOM', () => {
    expect(decodeSheet(utf8('a\uFEFFb')).text).toBe('a\uFEFFb');
  });
});

describe('parseSheet', () => {
  const lines = (...records: [number, string[]][]): SheetLine[] => records.map(([line, cells]) => ({ line, cells }));

  it.each<[string, string, SheetLine[]]>([
    ['nothing', '', []],
    ['LF lines', 'a.png,卖点一,cn\nb.png,卖点二,en\n', lines([1, ['a.png', '卖点一', 'cn']], [2, ['b.png', '卖点二', 'en']])],
    ['CRLF lines', 'a.png,x,cn\r\nb.png,y,en\r\n', lines([1, ['a.png', 'x', 'cn']], [2, ['b.png', 'y', 'en']])],
    ['lone CR lines', 'a.png,x,cn\rb.png,y,en', lines([1, ['a.png', 'x', 'cn']], [2, ['b.png', 'y', 'en']])],
    ['TSV, commas kept in cells', 'a.png\t轻薄, 防摔\tcn\n', lines([1, ['a.png', '轻薄, 防摔', 'cn']])],
    [
      'TSV told by the first non-blank line',
      '\n  \na.png\tx\tcn\nb.png,y\tz\ten',
      lines([3, ['a.png', 'x', 'cn']], [4, ['b.png,y', 'z', 'en']]),
    ],
    [
      'a tab after the first line, still CSV',
      'a.png,x,cn\nb.png\ty,z,en',
      lines([1, ['a.png', 'x', 'cn']], [2, ['b.png\ty', 'z', 'en']]),
    ],
    ['a quoted separator', 'a.png,"轻薄, 防摔",cn', lines([1, ['a.png', '轻薄, 防摔', 'cn']])],
    ['doubled quotes', 'a.png,"说 ""好用"", 真的",cn', lines([1, ['a.png', '说 "好用", 真的', 'cn']])],
    ['an empty quoted field', 'a.png,"",cn', lines([1, ['a.png', '', 'cn']])],
    ['a quote inside an unquoted field, as typed', 'a"b.png,12" 屏幕,cn', lines([1, ['a"b.png', '12" 屏幕', 'cn']])],
    ['spaces before an opening quote', 'a.png, "x, y" ,cn', lines([1, ['a.png', 'x, y ', 'cn']])],
    ['a quoted TSV field', 'a.png\t"x\ty"\tcn', lines([1, ['a.png', 'x\ty', 'cn']])],
    [
      'a quoted newline, the next record on its own line',
      'a.png,"第一行\r\n第二行",cn\r\nb.png,y,en\n',
      lines([1, ['a.png', '第一行\n第二行', 'cn']], [3, ['b.png', 'y', 'en']]),
    ],
    [
      'two quoted newlines in one record',
      'a.png,"1\n2\n3",cn\n\nb.png,"x\ny",en\nc.png,z,cn',
      lines([1, ['a.png', '1\n2\n3', 'cn']], [5, ['b.png', 'x\ny', 'en']], [7, ['c.png', 'z', 'cn']]),
    ],
    [
      'blank lines, spaces-only lines and empty rows left out, numbers kept',
      '\n\na.png,x,cn\n   \n,,\n\t\nb.png,y,en\n\n',
      lines([3, ['a.png', 'x', 'cn']], [7, ['b.png', 'y', 'en']]),
    ],
    ['an empty last cell', 'a.png,x,', lines([1, ['a.png', 'x', '']])],
    ['a BOM left on the text', '\uFEFFa.png,x,cn', lines([1, ['a.png', 'x', 'cn']])],
  ])('reads %s', (_, text, expected) => {
    expect(parseSheet(text)).toEqual(expected);
  });

  it.each([
    ['image,selling point,market'],
    ['Image, Selling Point ,MARKET'],
    ['product_image,selling_point,market'],
    ['图片,卖点,市场'],
    ['图片\t卖点\t市场'],
    ['产品图,一句卖点,目标市场'],
    ['"图片","卖点","市场"'],
    ['\uFEFF图片,卖点,市场'],
    ['path,text,市场'],
    ['图片,文案'],
  ])('leaves out the header %j', (header) => {
    const separator = header.includes('\t') ? '\t' : ',';
    const data = ['a.png', '保温杯子好用', 'cn'].join(separator);
    expect(parseSheet(`${header}\n\n${data}\n`)).toEqual(lines([3, ['a.png', '保温杯子好用', 'cn']]));
  });

  it.each([['images/a.png,保温杯子好用,cn'], ['image.png,卖点很长很长,cn'], ['a.png,market,cn']])(
    'keeps a first row that only resembles a header: %j',
    (first) => {
      expect(parseSheet(first)).toHaveLength(1);
    },
  );

  it('looks for a header in the first row only', () => {
    expect(parseSheet('a.png,x,cn\nimage,selling point,market')).toEqual(
      lines([1, ['a.png', 'x', 'cn']], [2, ['image', 'selling point', 'market']]),
    );
  });

  it.each<[string, string, SheetLine[]]>([
    ['on the only line', 'a.png,"轻薄, 防摔,cn', [{ line: 1, cells: [], error: '引号没有闭合' }]],
    [
      'and reads on from the next line',
      'image,卖点,市场\na.png,"轻薄,cn\r\nb.png,防摔好用,en\n',
      [
        { line: 2, cells: [], error: '引号没有闭合' },
        { line: 3, cells: ['b.png', '防摔好用', 'en'] },
      ],
    ],
    [
      'on the last line',
      'a.png,x,cn\nb.png,y,en\nc.png,z,"cn',
      [...lines([1, ['a.png', 'x', 'cn']], [2, ['b.png', 'y', 'en']]), { line: 3, cells: [], error: '引号没有闭合' }],
    ],
    [
      'after a closed quoted newline, naming the line it opens on',
      'a.png,"x\ny","cn\nb.png,z,en',
      [
        { line: 2, cells: [], error: '引号没有闭合' },
        { line: 3, cells: ['b.png', 'z', 'en'] },
      ],
    ],
  ])('reports an unclosed quote %s', (_, text, expected) => {
    expect(parseSheet(text)).toEqual(expected);
  });
});

describe('parseSheet on a hostile or careless sheet', () => {
  it.each<[string, string, SheetLine[]]>([
    [
      'NUL and other C0 controls dropped from cells',
      'a.png,保温\0杯子\x01好用\x1b,cn\x7f',
      [{ line: 1, cells: ['a.png', '保温杯子好用', 'cn\x7f'] }],
    ],
    [
      'controls dropped inside quotes, tabs kept',
      'x.png,保温杯子好用,cn\na.png,"保温\0杯子\t好用",cn',
      [
        { line: 1, cells: ['x.png', '保温杯子好用', 'cn'] },
        { line: 2, cells: ['a.png', '保温杯子\t好用', 'cn'] },
      ],
    ],
    ['a line of NULs is blank', '\0\0\0\na.png,x,cn', [{ line: 2, cells: ['a.png', 'x', 'cn'] }]],
    ['a NUL before an opening quote is no text', 'a.png,\0"x, y",cn', [{ line: 1, cells: ['a.png', 'x, y', 'cn'] }]],
    [
      'a cell over the limit, named by its line',
      `a.png,x,cn\nb.png,${'长'.repeat(CELL_LIMIT + 1)},cn\nc.png,${'长'.repeat(CELL_LIMIT)},cn`,
      [
        { line: 1, cells: ['a.png', 'x', 'cn'] },
        { line: 2, cells: [], error: `有一格超过 ${CELL_LIMIT} 字` },
        { line: 3, cells: ['c.png', '长'.repeat(CELL_LIMIT), 'cn'] },
      ],
    ],
  ])('%s', (_, text, expected) => {
    expect(parseSheet(text)).toEqual(expected);
  });

  // Each quote of an unquoted cell once re-trimmed the whole cell, so a
  // line of 240 KB took minutes in the web view. The work is counted here as
  // the characters trimmed, which must grow with the line, not its square.
  it('reads a 200 KB line of a" to its end with work in proportion to it, as one cell too long', () => {
    const text = `a.png,${'a"'.repeat(100_000)},cn\nb.png,x,cn`;
    const trim = String.prototype.trim;
    let trimmed = 0;
    // Counted without keeping each call, as a spy would: the old reader's
    // calls alone held gigabytes.
    Object.defineProperty(String.prototype, 'trim', {
      configurable: true,
      writable: true,
      value(this: string) {
        trimmed += this.length;
        return trim.call(this);
      },
    });
    let records;
    try {
      records = parseSheet(text);
    } finally {
      Object.defineProperty(String.prototype, 'trim', { configurable: true, writable: true, value: trim });
    }
    expect(records).toEqual([
      { line: 1, cells: [], error: `有一格超过 ${CELL_LIMIT} 字` },
      { line: 2, cells: ['b.png', 'x', 'cn'] },
    ]);
    expect(trimmed).toBeLessThan(4 * text.length);
  });
});

describe('readMarket', () => {
  it.each<[string, Market | null]>([
    ['cn', 'cn'],
    ['CN', 'cn'],
    [' 国内 ', 'cn'],
    ['Domestic', 'cn'],
    ['en', 'overseas'],
    ['EN', 'overseas'],
    ['overseas', 'overseas'],
    ['\t海外', 'overseas'],
    ['INTL', 'overseas'],
    ['', null],
    ['jp', null],
    ['中国', null],
    ['c n', null],
    ['constructor', null],
  ])('reads %j as %s', (text, market) => {
    expect(readMarket(text)).toBe(market);
  });
});

describe('checkRow', () => {
  const cjk = (count: number) => '杯'.repeat(count);
  const emoji = (count: number) => '😀'.repeat(count);

  it.each<[string, Partial<DraftRow>, ImageFacts | undefined, string | null]>([
    ['a good row', {}, PNG, null],
    ['4 CJK characters', { sellingPoint: cjk(4) }, PNG, '卖点至少 5 字, 现在 4 字'],
    ['5 CJK characters', { sellingPoint: cjk(5) }, PNG, null],
    // Counted in UTF-16 units, as the form and the service count: an emoji is two.
    ['2 emoji, 4 units', { sellingPoint: emoji(2) }, PNG, '卖点至少 5 字, 现在 4 字'],
    ['2 emoji and a character, 5 units', { sellingPoint: `${emoji(2)}杯` }, PNG, null],
    ['4 characters between spaces', { sellingPoint: '   杯子好用 \n' }, PNG, '卖点至少 5 字, 现在 4 字'],
    ['an empty selling point', { sellingPoint: '' }, PNG, '卖点至少 5 字, 现在 0 字'],
    ['200 CJK characters', { sellingPoint: cjk(200) }, PNG, null],
    ['201 CJK characters', { sellingPoint: cjk(201) }, PNG, '卖点最多 200 字, 现在 201 字'],
    ['100 emoji, 200 units', { sellingPoint: emoji(100) }, PNG, null],
    ['100 emoji and a character', { sellingPoint: `${emoji(100)}杯` }, PNG, '卖点最多 200 字, 现在 201 字'],
    ['200 characters with spaces around', { sellingPoint: `  ${cjk(199)}a  ` }, PNG, null],
    ['overseas', { market: 'overseas' }, PNG, null],
    ['a market that is none', { market: 'jp' as string as Market }, PNG, '不认识的市场 "jp", 请填 国内 (cn) 或 海外 (overseas)'],
    ['no image path', { imagePath: '  ' }, undefined, '请填写图片路径'],
    ['a missing image', { imagePath: 'shots/cup.png' }, undefined, '找不到图片 shots/cup.png'],
    ['an unreadable image', {}, { ...PNG, readable: false }, '无法读取图片 cup.png'],
    ['an image of exactly 10 MiB', {}, { ...PNG, size: MAX_IMAGE_BYTES }, null],
    [
      'an image one byte over 10 MiB',
      {},
      { ...PNG, size: 10 * 1024 * 1024 + 1 },
      '图片 cup.png 有 10.1MB, 超过 10MB, 请压缩后再传',
    ],
    ['an image of 25 MiB', {}, { ...PNG, size: 25 * 1024 * 1024 }, '图片 cup.png 有 25MB, 超过 10MB, 请压缩后再传'],
    ['an empty image', {}, { ...PNG, size: 0 }, null],
    ['a JPEG', { imagePath: 'cup.jpg' }, { ...PNG, type: 'image/jpeg' }, null],
    ['a WebP', { imagePath: 'cup.webp' }, { ...PNG, type: 'image/webp' }, null],
    ['a type in capitals', {}, { ...PNG, type: 'IMAGE/PNG' }, null],
    ['a GIF', { imagePath: 'cup.gif' }, { ...PNG, type: 'image/gif' }, '图片 cup.gif 不是 PNG / JPG / WebP'],
    ['an SVG', { imagePath: 'cup.svg' }, { ...PNG, type: 'image/svg+xml' }, '图片 cup.svg 不是 PNG / JPG / WebP'],
    ['an unknown type', {}, { ...PNG, type: '' }, '图片 cup.png 不是 PNG / JPG / WebP'],
    ['a short text and a missing image, the text named', { sellingPoint: 'abc' }, undefined, '卖点至少 5 字, 现在 3 字'],
  ])('%s', (_, changes, image, reason) => {
    expect(checkRow(row(changes), image)).toBe(reason);
  });
});

describe('rowsFromSheet', () => {
  it.each<[string, SheetLine[], ReturnType<typeof rowsFromSheet>]>([
    ['no lines', [], { rows: [], errors: [] }],
    [
      'cells trimmed, markets read',
      [
        { line: 2, cells: [' a.png ', '  保温杯子好用 ', ' 国内'] },
        { line: 5, cells: ['b.png', '轻薄防摔手机壳', 'EN'] },
      ],
      {
        rows: [
          { line: 2, imagePath: 'a.png', sellingPoint: '保温杯子好用', market: 'cn' },
          { line: 5, imagePath: 'b.png', sellingPoint: '轻薄防摔手机壳', market: 'overseas' },
        ],
        errors: [],
      },
    ],
    [
      'empty cells after the third, as spreadsheets pad rows',
      [{ line: 1, cells: ['a.png', '保温杯子好用', 'cn', '', ' '] }],
      { rows: [{ line: 1, imagePath: 'a.png', sellingPoint: '保温杯子好用', market: 'cn' }], errors: [] },
    ],
    [
      'too few and too many columns',
      [
        { line: 1, cells: ['a.png', '保温杯子好用'] },
        { line: 2, cells: ['b.png', '保温杯子好用', 'cn', '备注'] },
        { line: 3, cells: ['c.png'] },
      ],
      {
        rows: [],
        errors: [
          { line: 1, message: '第 1 行: 应有 3 列 (图片路径, 卖点, 市场), 这一行有 2 列' },
          { line: 2, message: '第 2 行: 应有 3 列 (图片路径, 卖点, 市场), 这一行有 4 列' },
          { line: 3, message: '第 3 行: 应有 3 列 (图片路径, 卖点, 市场), 这一行有 1 列' },
        ],
      },
    ],
    [
      'a market that is none, or none at all',
      [
        { line: 4, cells: ['a.png', '保温杯子好用', ' Japan '] },
        { line: 6, cells: ['a.png', '保温杯子好用', ''] },
      ],
      {
        rows: [],
        errors: [
          { line: 4, message: '第 4 行: 不认识的市场 "Japan", 请填 国内 (cn) 或 海外 (overseas)' },
          { line: 6, message: '第 6 行: 请填写市场: 国内 (cn) 或 海外 (overseas)' },
        ],
      },
    ],
    [
      'a record that could not be read',
      [{ line: 7, cells: [], error: '引号没有闭合' }],
      { rows: [], errors: [{ line: 7, message: '第 7 行: 引号没有闭合' }] },
    ],
  ])('%s', (_, lines, expected) => {
    expect(rowsFromSheet(lines)).toEqual(expected);
  });

  it('imports the good rows of a GB18030 sheet and names its bad line', () => {
    const bytes = gb18030(
      [
        '图片,卖点,市场',
        'cup.png,"保温杯子, 好用",国内',
        'case.png,手机壳防摔',
        'phone.png,"手机壳，轻薄😀",海外',
        'phone.png,手机壳防摔好用,cn',
        '',
      ].join('\r\n'),
    );
    const { text, encoding } = decodeSheet(bytes);
    expect(encoding).toBe('gb18030');
    expect(rowsFromSheet(parseSheet(text))).toEqual({
      rows: [
        { line: 2, imagePath: 'cup.png', sellingPoint: '保温杯子, 好用', market: 'cn' },
        { line: 4, imagePath: 'phone.png', sellingPoint: '手机壳，轻薄😀', market: 'overseas' },
        { line: 5, imagePath: 'phone.png', sellingPoint: '手机壳防摔好用', market: 'cn' },
      ],
      errors: [{ line: 3, message: '第 3 行: 应有 3 列 (图片路径, 卖点, 市场), 这一行有 2 列' }],
    });
  });

  it('imports a UTF-8 TSV with a BOM, a quoted newline and an unclosed quote', () => {
    const bytes = withUtf8Bom(
      'image\tselling point\tmarket\na.png\t"轻薄\n防摔"\tcn\nb.png\t"好用\ten\nc.png\t保温杯子好用\tintl\n',
    );
    expect(rowsFromSheet(parseSheet(decodeSheet(bytes).text))).toEqual({
      rows: [
        { line: 2, imagePath: 'a.png', sellingPoint: '轻薄\n防摔', market: 'cn' },
        { line: 5, imagePath: 'c.png', sellingPoint: '保温杯子好用', market: 'overseas' },
      ],
      errors: [{ line: 4, message: '第 4 行: 引号没有闭合' }],
    });
  });
});

describe('rowsFromTyping', () => {
  it.each<[string, string, Market[], [number, string, Market][]]>([
    [
      'line by line, each line in every market',
      '保温杯子好用\n\n  轻薄防摔手机壳  \n',
      ['cn', 'overseas'],
      [
        [1, '保温杯子好用', 'cn'],
        [1, '保温杯子好用', 'overseas'],
        [3, '轻薄防摔手机壳', 'cn'],
        [3, '轻薄防摔手机壳', 'overseas'],
      ],
    ],
    [
      'the markets in the order the buttons show them, once each',
      'a\r\nb',
      ['overseas', 'cn', 'overseas'],
      [
        [1, 'a', 'cn'],
        [1, 'a', 'overseas'],
        [2, 'b', 'cn'],
        [2, 'b', 'overseas'],
      ],
    ],
    [
      'one market',
      '\t\n卖点一\r卖点二',
      ['overseas'],
      [
        [2, '卖点一', 'overseas'],
        [3, '卖点二', 'overseas'],
      ],
    ],
    ['no market chosen', '保温杯子好用', [], []],
    ['nothing typed', ' \n\n ', ['cn'], []],
  ])('%s', (_, text, markets, expected) => {
    expect(rowsFromTyping(text, 'cup.png', markets)).toEqual(
      expected.map(([line, sellingPoint, market]) => ({ line, imagePath: 'cup.png', sellingPoint, market })),
    );
  });
});

describe('rowsFromImages', () => {
  it.each<[string, string[], Market[], [string, Market][]]>([
    [
      'each image in every market',
      ['a.png', 'b.jpg'],
      ['overseas', 'cn'],
      [
        ['a.png', 'cn'],
        ['a.png', 'overseas'],
        ['b.jpg', 'cn'],
        ['b.jpg', 'overseas'],
      ],
    ],
    [
      'one market',
      ['a.png', 'b.jpg'],
      ['cn'],
      [
        ['a.png', 'cn'],
        ['b.jpg', 'cn'],
      ],
    ],
    ['no images', [], ['cn', 'overseas'], []],
    ['no market', ['a.png'], [], []],
  ])('%s', (_, paths, markets, expected) => {
    expect(rowsFromImages(paths, '  保温杯子好用 ', markets)).toEqual(
      expected.map(([imagePath, market]) => ({ line: null, imagePath, sellingPoint: '保温杯子好用', market })),
    );
  });
});

describe('rowKey', () => {
  it('is the same for the same image, selling point and market, wherever the row came from', () => {
    const typed = rowsFromTyping('x\n保温杯子好用', 'cup.png', ['cn'])[1];
    const dropped = rowsFromImages(['cup.png'], '保温杯子好用 ', ['cn'])[0];
    const listed = { line: 9, imagePath: 'cup.png', sellingPoint: ' 保温杯子好用', market: 'cn' as const };
    expect(new Set([typed, dropped, listed].map(rowKey)).size).toBe(1);
  });

  it.each<[string, Partial<DraftRow>]>([
    ['image', { imagePath: 'mug.png' }],
    ['selling point', { sellingPoint: '保温杯子真好用' }],
    ['market', { market: 'overseas' }],
    ['a path holding the separator of a joined key', { imagePath: 'cup.png","保温杯子好用' }],
  ])('tells rows apart by %s', (_, changes) => {
    expect(rowKey(row(changes))).not.toBe(rowKey(row()));
  });

  it('does not let one field run into the next', () => {
    expect(rowKey(row({ imagePath: 'a', sellingPoint: 'b c d e' }))).not.toBe(
      rowKey(row({ imagePath: 'a b', sellingPoint: 'c d e' })),
    );
  });

  it('drops the repeats of a board put together from a sheet and typing', () => {
    const { rows } = rowsFromSheet(parseSheet('cup.png,保温杯子好用,cn\ncup.png,保温杯子好用,en\nmug.png,保温杯子好用,cn'));
    const all = [...rows, ...rowsFromTyping('保温杯子好用\n轻薄防摔手机壳', 'cup.png', ['cn', 'overseas'])];
    const kept = [...new Map(all.map((r) => [rowKey(r), r])).values()].map((r) => [r.imagePath, r.sellingPoint, r.market]);
    expect(kept).toEqual([
      ['cup.png', '保温杯子好用', 'cn'],
      ['cup.png', '保温杯子好用', 'overseas'],
      ['mug.png', '保温杯子好用', 'cn'],
      ['cup.png', '轻薄防摔手机壳', 'cn'],
      ['cup.png', '轻薄防摔手机壳', 'overseas'],
    ]);
  });
});
