// The task, work and user records that the service returns, the status model
// and the small texts derived from them.

import type { Market, VideoBrief } from './brief';

/** Opaque: kept exactly as the service gave it (text or number). */
export type TaskId = string | number;

export const KNOWN_TASK_STATUSES = [
  'brief_done',
  'frame_generating',
  'frame_done',
  'video_generating',
  'done',
  'failed',
  'cancelled',
] as const;

export type KnownTaskStatus = (typeof KNOWN_TASK_STATUSES)[number];
/** A known status, or any other text the service sends (an unknown status counts as running). */
export type TaskStatus = KnownTaskStatus | (string & {});

export interface TaskRecord {
  status: TaskStatus;
  brief?: VideoBrief;
  firstFrameUrl?: string;
  firstFrameAiPoints?: number;
  finalVideoUrl?: string;
  aiPointsUsed?: number;
  errorMessage?: string;
  [field: string]: unknown;
}

export interface WorkItem {
  id: TaskId;
  thumbnailUrl?: string;
  valueProp: string;
  /** "cn" is the domestic market; any other value is shown as overseas. */
  market: Market | (string & {});
  duration: number;
  completedAt?: string;
  [field: string]: unknown;
}

/** Held whole by the session store, fields the client does not read included. */
export interface UserRecord {
  aiPoints: number;
  nickname?: string;
  [field: string]: unknown;
}

export function taskIsTerminal(record: TaskRecord | null | undefined): boolean {
  const status = record?.status;
  return status === 'done' || status === 'failed' || status === 'cancelled';
}

export function taskAwaitsUser(record: TaskRecord | null | undefined): boolean {
  const status = record?.status;
  return status === 'brief_done' || status === 'frame_done';
}

/** Neither ended nor waiting for the user: generating, unknown, or no record yet. */
export function taskIsRunning(record: TaskRecord | null | undefined): boolean {
  return !taskIsTerminal(record) && !taskAwaitsUser(record);
}

/**
 * The digits of a non-negative finite number's shortest decimal form, split
 * at the decimal point ("1e-7" gives "0" and "0000001").
 */
function decimalParts(value: number): { whole: string; fraction: string } {
  const match = /^(\d+)(?:\.(\d+))?(?:e([+-]\d+))?$/.exec(String(value));
  if (!match) return { whole: '0', fraction: '' };
  const digits = match[1] + (match[2] ?? '');
  const point = match[1].length + Number(match[3] ?? 0);
  if (point <= 0) return { whole: '0', fraction: '0'.repeat(-point) + digits };
  if (point >= digits.length) return { whole: digits + '0'.repeat(point - digits.length), fraction: '' };
  return { whole: digits.slice(0, point), fraction: digits.slice(point) };
}

/**
 * A balance with exactly one decimal digit, an exact half rounding up
 * (3 → "3.0", 2.25 → "2.3"). Rounds the number's shortest decimal form, the
 * one the service wrote, rather than its binary value: 1.15 is stored as
 * 1.149999…, yet shows as "1.2".
 */
export function formatPoints(points: number): string {
  if (!Number.isFinite(points)) return String(points);
  const { whole, fraction } = decimalParts(Math.abs(points));
  const tenths = BigInt(whole + (fraction[0] ?? '0')) + (fraction[1] !== undefined && fraction[1] >= '5' ? 1n : 0n);
  const text = tenths.toString().padStart(2, '0');
  const rounded = `${text.slice(0, -1)}.${text.slice(-1)}`;
  return points < 0 && tenths !== 0n ? `-${rounded}` : rounded;
}

/** A number in its shortest decimal form (1, 1.5); nothing for an absent one. */
export function formatNumber(value: number | null | undefined): string {
  return value === undefined || value === null ? '' : String(value);
}

/** The avatar's letter: the nickname's first UTF-16 code unit in upper case, "U" without one. */
export function avatarInitial(nickname: string | null | undefined): string {
  if (typeof nickname !== 'string' || nickname === '') return 'U';
  return nickname.charAt(0).toUpperCase();
}
