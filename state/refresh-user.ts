// Refreshes the signed-in user's record outside the request cache.

import { fetchMe } from '../service/api';
import { useSessionStore } from './session-store';

/**
 * Fetches the user and merges the answer into the session. Never rejects:
 * failures are ignored, though a 401 answer still ends the session (the
 * connection does that).
 */
export async function refreshUser(): Promise<void> {
  try {
    const user = await fetchMe();
    if (typeof user === 'object' && user !== null && !Array.isArray(user)) {
      useSessionStore.getState().updateUser(user);
    }
  } catch {
    // A background refresh fails silently.
  }
}
