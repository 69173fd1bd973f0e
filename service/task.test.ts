import { VoiceCatalogue, voiceName } from './brief';
import {
  avatarInitial,
  formatNumber,
  formatPoints,
  taskAwaitsUser,
  taskIsRunning,
  taskIsTerminal,
  type TaskRecord,
} from './task';

describe('status predicates', () => {
  it.each<[string, TaskRecord | undefined, boolean, boolean]>([
    ['no record', undefined, false, false],
    ['brief_done', { status: 'brief_done' }, false, true],
    ['frame_generating', { status: 'frame_generating' }, false, false],
    ['frame_done', { status: 'frame_done' }, false, true],
    ['video_generating', { status: 'video_generating' }, false, false],
    ['done', { status: 'done' }, true, false],
    ['failed', { status: 'failed' }, true, false],
    ['cancelled', { status: 'cancelled' }, true, false],
    ['an unknown status', { status: 'queued' }, false, false],
    ['a status in another case', { status: 'DONE' }, false, false],
  ])('%s', (_, record, terminal, awaits) => {
    expect(taskIsTerminal(record)).toBe(terminal);
    expect(taskAwaitsUser(record)).toBe(awaits);
    expect(taskIsRunning(record)).toBe(!terminal && !awaits);
  });
});

describe('formatPoints', () => {
  it.each<[number, string]>([
    [3, '3.0'],
    [0, '0.0'],
    [0.5, '0.5'],
    [2.25, '2.3'],
    [2.24, '2.2'],
    [2.35, '2.4'],
    // Halves that binary floating point stores a little low still round up.
    [1.05, '1.1'],
    [1.15, '1.2'],
    [0.05, '0.1'],
    [8.45, '8.5'],
    [9.95, '10.0'],
    [99.99, '100.0'],
    [0.04999, '0.0'],
    [1.5e-7, '0.0'],
    [123456.75, '123456.8'],
    [1e21, '1000000000000000000000.0'],
    [-2.25, '-2.3'],
    [-0.01, '0.0'],
  ])('%d → %s', (points, text) => {
    expect(formatPoints(points)).toBe(text);
  });
});

describe('formatNumber', () => {
  it.each<[number | undefined, string]>([
    [1, '1'],
    [1.5, '1.5'],
    [0.5, '0.5'],
    [undefined, ''],
  ])('%s → %j', (value, text) => {
    expect(formatNumber(value)).toBe(text);
  });
});

describe('avatarInitial', () => {
  it.each<[string | undefined, string]>([
    [undefined, 'U'],
    ['', 'U'],
    ['ann', 'A'],
    ['Bob', 'B'],
    ['泊舟', '泊'],
    ['1st', '1'],
    ['élodie', 'É'],
  ])('%j → %s', (nickname, initial) => {
    expect(avatarInitial(nickname)).toBe(initial);
  });
});

describe('voice catalogue', () => {
  it('holds ten voices whose ids are all text', () => {
    expect(VoiceCatalogue).toHaveLength(10);
    expect(VoiceCatalogue.every((voice) => typeof voice.voice_id === 'string')).toBe(true);
    expect(VoiceCatalogue[0].voice_id).toBe('829824295735410756');
  });

  it.each<[unknown, string]>([
    ['829826792415842333', '播报男声'],
    ['uk_man2', 'UK Man'],
    ['not_a_voice', 'not_a_voice'],
    // A numeric id that lost its digits is no voice of the catalogue.
    // eslint-disable-next-line no-loss-of-precision -- on purpose: the id as a JSON number arrives rounded
    [829826792415842333, '829826792415842300'],
    [undefined, ''],
  ])('%j is named %s', (id, name) => {
    expect(voiceName(id)).toBe(name);
  });
});
