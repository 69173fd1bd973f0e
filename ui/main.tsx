import { QueryClientProvider } from '@tanstack/react-query';
import { createRoot } from 'react-dom/client';
import { keepBatchBoard } from '../state/batch-store';
import { bindDraftToAccount, keepDraft, restoreDraft } from '../state/draft-persistence';
import { getQueryClient } from '../state/query-client';
import { restoreSession, useSessionStore } from '../state/session-store';
import { AppRoot } from './app-root';
import './theme.css';

const queryClient = getQueryClient();
restoreSession();
restoreDraft(undefined, useSessionStore);
keepDraft();
// What the cache holds of one account's tasks is not shown to another.
bindDraftToAccount(useSessionStore, undefined, () => queryClient.clear());
keepBatchBoard(useSessionStore);

const container = document.getElementById('root');
if (container) {
  createRoot(container).render(
    <QueryClientProvider client={queryClient}>
      <AppRoot />
    </QueryClientProvider>,
  );
}
