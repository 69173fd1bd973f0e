import { leadingUnits, localDateTime, plainValue, shortNumber } from '../../ui/text-format';

describe('shortNumber', () => {
  it.each([
    [1, '1'],
    [1.5, '1.5'],
    [0.5, '0.5'],
    [2, '2'],
    [0, '0'],
    [undefined, ''],
    [null, ''],
  ])('%s is written as "%s"', (value, text) => {
    expect(shortNumber(value)).toBe(text);
  });
});

describe('plainValue', () => {
  it.each([
    ['text', 'text'],
    [28, '28'],
    [1.25, '1.25'],
    [true, 'true'],
    [null, ''],
    [undefined, ''],
  ])('%s is shown as "%s"', (value, text) => {
    expect(plainValue(value)).toBe(text);
  });
});

describe('leadingUnits', () => {
  it('counts UTF-16 code units, so an emoji counts two', () => {
    expect(leadingUnits('ab😀cd', 4)).toBe('ab😀');
    expect(leadingUnits('abc', 50)).toBe('abc');
    expect(leadingUnits('x'.repeat(51), 50)).toBe('x'.repeat(50));
  });
});

describe('localDateTime', () => {
  it('writes a local instant as YYYY/MM/DD HH:mm with leading zeros', () => {
    const firstMinute = new Date(2025, 0, 1, 0, 0, 30);
    expect(localDateTime(firstMinute.toISOString())).toBe('2025/01/01 00:00');
    expect(localDateTime(new Date(2026, 10, 9, 7, 5).toISOString())).toBe('2026/11/09 07:05');
    expect(localDateTime(new Date(2026, 11, 31, 23, 59).toISOString())).toBe('2026/12/31 23:59');
  });

  it.each([undefined, null, '', 'not a date'])('is empty for %s', (value) => {
    expect(localDateTime(value)).toBe('');
  });
});
