/**
 * The page's way to the host.
 *
 * The host places a script into the page's top frame before the page's own
 * script runs. That script defines one global, and this module reaches the
 * host only through it. A stand-in (for tests in a plain browser) must have
 * exactly this shape:
 *
 *   window.__TALVORIN__: {
 *     version: 1,
 *     // Calls a host command, e.g. invoke('plugin:shell|open', { path }).
 *     // args is plain JSON (this module serialises it first, so a Channel
 *     // arrives as { __talvorinChannel: <id> }). Resolves with the command's
 *     // result (null when it has none); rejects with a string, the failure text,
 *     // e.g. "Command plugin:window|close not allowed by ACL".
 *     invoke(command: string, args: object): Promise<unknown>,
 *     // Registers a receiver for channel payloads and returns its id (> 0).
 *     // The host then calls receive({ index, message }) for each message
 *     // (index 0, 1, 2, …) and receive({ index, end: true }) once, index one
 *     // past the last message; in any order.
 *     registerChannel(receive: (payload: ChannelPayload) => void): number,
 *     unregisterChannel(id: number): void,
 *     // The credential item "talvorin-auth" as the host read it when the page
 *     // was loaded; storeAvailable is false when the system's credential store
 *     // refused or did not answer, and the token then lives in the host's
 *     // memory for this run only.
 *     credentials: { token: string | null, storeAvailable: boolean },
 *   }
 *
 * Without the global (a plain browser) every call rejects with
 * BRIDGE_UNAVAILABLE. All rejections of this module are strings.
 */
import { BRIDGE_UNAVAILABLE, Channel, currentHost } from './channel';

export { BRIDGE_UNAVAILABLE, Channel } from './channel';

export type ChannelPayload<T = unknown> = { index: number; message: T } | { index: number; end: true };

export interface TalvorinHost {
  readonly version: 1;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  registerChannel(receive: (payload: ChannelPayload) => void): number;
  unregisterChannel(id: number): void;
  readonly credentials: { readonly token: string | null; readonly storeAvailable: boolean };
}

declare global {
  interface Window {
    __TALVORIN__?: TalvorinHost;
  }
}

export interface UpdateInfo {
  available: true;
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export type UpdateProgress =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

function failureText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const host = currentHost();
  if (!host) throw BRIDGE_UNAVAILABLE;
  let plain: Record<string, unknown>;
  try {
    plain = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
  } catch (error) {
    throw failureText(error);
  }
  try {
    return (await host.invoke(command, plain)) as T;
  } catch (error) {
    throw failureText(error);
  }
}

export async function openExternal(url: string): Promise<void> {
  await invoke<null>('plugin:shell|open', { path: url });
}

/** Puts text on the desktop's clipboard. */
export async function copyText(text: string): Promise<void> {
  await invoke<null>('plugin:clipboard-manager|write_text', { text });
}

export async function checkForUpdate(): Promise<UpdateInfo | null> {
  const info = await invoke<Omit<UpdateInfo, 'available'> | null>('plugin:updater|check', {});
  return info ? { ...info, available: true } : null;
}

export async function downloadAndInstall(rid: number, onEvent: (progress: UpdateProgress) => void): Promise<void> {
  let channel: Channel<UpdateProgress>;
  try {
    channel = new Channel<UpdateProgress>(onEvent);
  } catch (error) {
    throw failureText(error);
  }
  await invoke<null>('plugin:updater|download_and_install', { onEvent: channel, rid });
}

// The process ends and a new one starts, so in practice this never settles.
export async function restartApp(): Promise<void> {
  await invoke<null>('plugin:process|restart', {});
}

/**
 * Asks the desktop to show a notification about a task. The host shows it
 * only while the window is not focused or is minimised; the answer tells
 * whether it was shown.
 */
export async function notifyDesktop(notice: { title: string; body: string; taskId: string | number }): Promise<boolean> {
  const answer = await invoke<{ shown: boolean }>('plugin:notification|notify', notice);
  return answer?.shown === true;
}

/** Calls open with the task of each notification the user activates, for the life of the page. */
export async function listenForNoticeActivation(open: (taskId: string | number) => void): Promise<void> {
  let channel: Channel<{ taskId: string | number }>;
  try {
    channel = new Channel<{ taskId: string | number }>((message) => open(message.taskId));
  } catch (error) {
    throw failureText(error);
  }
  await invoke<null>('plugin:notification|listen', { onEvent: channel });
}

/**
 * Has the desktop's screen reader say a line. WebKitGTK does not pass the
 * page's live regions and alerts on, so the host raises the line from the
 * window itself. Without a host this does nothing: a browser reads the page's
 * own live region.
 */
export async function announceInWindow(text: string): Promise<void> {
  if (!currentHost()) return;
  await invoke<null>('plugin:accessibility|announce', { text });
}

interface CredentialState {
  token: string | null;
  storeAvailable: boolean;
}

let credentialState: CredentialState | null = null;

function credentialsNow(): CredentialState {
  if (!credentialState) {
    const handed = currentHost()?.credentials;
    credentialState = handed
      ? { token: handed.token, storeAvailable: handed.storeAvailable }
      : { token: null, storeAvailable: false };
  }
  return credentialState;
}

/**
 * The bearer token in the system's credential store (item "talvorin-auth").
 * readToken is synchronous: the host hands the token over with the page. When
 * the store is unavailable (storeAvailable() false: refused, not answering, or
 * no host at all), the token is kept in memory for this run only; saveToken
 * and deleteToken then still succeed, and the caller writes its one warning.
 */
export const credentials = {
  readToken(): string | null {
    return credentialsNow().token;
  },
  storeAvailable(): boolean {
    return credentialsNow().storeAvailable;
  },
  async saveToken(token: string): Promise<void> {
    credentialsNow().token = token;
    credentialsNow().storeAvailable = await storeCall('plugin:credentials|set', { token });
  },
  async deleteToken(): Promise<void> {
    credentialsNow().token = null;
    credentialsNow().storeAvailable = await storeCall('plugin:credentials|delete', {});
  },
};

async function storeCall(command: string, args: Record<string, unknown>): Promise<boolean> {
  if (!currentHost()) return false;
  try {
    const answer = await invoke<{ storeAvailable: boolean }>(command, args);
    return answer.storeAvailable === true;
  } catch {
    return false;
  }
}

// Forgets what was read from the host, so that tests start afresh.
export function resetCredentialsForTests(): void {
  credentialState = null;
}

/** A finished video in the local library (…/Videos/Talvorin/). */
export interface KeptWork {
  taskId: string;
  /** 'missing': the record is kept but the file was deleted; it can be kept again. */
  state: 'kept' | 'downloading' | 'missing';
  fileName: string;
  /** The page-loadable address of the local file, while it is kept. */
  url: string | null;
  /** The file's file:// address, while it is kept: what a card dragged out of the window carries. */
  fileUri: string | null;
  sellingPoint: string;
  market: 'cn' | 'overseas';
  completedAt: string | null;
  pointsUsed: number | null;
  size: number | null;
  received: number;
  /** Short lines about shop upload limits the file does not fit. */
  warnings: string[];
}

export interface KeptLibrary {
  folder: string;
  works: KeptWork[];
}

export type LibraryEvent =
  | { taskId: string; event: 'progress'; received: number; total: number | null }
  | { taskId: string; event: 'kept'; work: KeptWork }
  | { taskId: string; event: 'failed'; message: string }
  /** The download link ran out: answer with relinkWork and a fresh one. */
  | { taskId: string; event: 'linkExpired' };

/** What the host needs to keep a finished video: url is the service's download link. */
export interface KeepRequest {
  taskId: string;
  url: string;
  sellingPoint: string;
  market: 'cn' | 'overseas';
  brief: unknown;
  completedAt: string | null;
  pointsUsed: number | null;
  account: string;
}

/** The works kept for the signed-in account and the folder they are in. */
export async function listKeptWorks(account: string): Promise<KeptLibrary> {
  return invoke<KeptLibrary>('plugin:library|list', { account });
}

/** Queues the download; settles at once, also when the work is already kept or on its way. */
export async function keepWork(request: KeepRequest): Promise<void> {
  await invoke<null>('plugin:library|keep', { ...request });
}

/** Calls onEvent with the library's download events, for the life of the page. */
export async function listenToLibrary(onEvent: (event: LibraryEvent) => void): Promise<void> {
  let channel: Channel<LibraryEvent>;
  try {
    channel = new Channel<LibraryEvent>(onEvent);
  } catch (error) {
    throw failureText(error);
  }
  await invoke<null>('plugin:library|listen', { onEvent: channel });
}

/** Hands a fresh download link to a download whose link expired. */
export async function relinkWork(taskId: string, url: string): Promise<void> {
  await invoke<null>('plugin:library|relink', { taskId, url });
}

/** Opens the file manager on the kept file. */
export async function revealWork(taskId: string): Promise<void> {
  await invoke<null>('plugin:library|reveal', { taskId });
}
