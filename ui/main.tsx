import { QueryClientProvider } from '@tanstack/react-query';
import { createRoot } from 'react-dom/client';
import { keepDraft, restoreDraft } from '../state/draft-persistence';
import { getQueryClient } from '../state/query-client';
import { restoreSession } from '../state/session-store';
import { AppRoot } from './app-root';
import './theme.css';

const queryClient = getQueryClient();
restoreSession();
restoreDraft();
keepDraft();

const container = document.getElementById('root');
if (container) {
  createRoot(container).render(
    <QueryClientProvider client={queryClient}>
      <AppRoot />
    </QueryClientProvider>,
  );
}
