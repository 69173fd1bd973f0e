// The user's completed works, under ["me-tasks"], with the cache's rules:
// a list younger than 30 s is shown without a request. Never polled.

import { queryOptions, useQuery } from '@tanstack/react-query';
import { fetchMyWorks } from '../service/api';

export const WORKS_QUERY_KEY = ['me-tasks'] as const;

export const worksQueryOptions = queryOptions({
  queryKey: WORKS_QUERY_KEY,
  queryFn: fetchMyWorks,
});

export function useWorksQuery() {
  return useQuery(worksQueryOptions);
}
