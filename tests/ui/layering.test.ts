// @vitest-environment node
// The lint configuration keeps the page's layers apart: views reach the
// service and the host bridge only through state/, state/ never reaches the
// views, and the service layer and the bridge reach neither.
import { ESLint } from 'eslint';

const eslint = new ESLint();

async function layeringErrors(filePath: string, source: string): Promise<string[]> {
  const [result] = await eslint.lintText(source, { filePath });
  return result.messages.filter((m) => m.ruleId === 'no-restricted-imports').map((m) => m.message);
}

describe('import direction', () => {
  // The first run loads the configuration and the TypeScript parser.
  beforeAll(() => eslint.lintText('', { filePath: 'ui/warm-up.ts' }), 60_000);

  it.each([
    ['a view', 'ui/some-view.tsx', "import { signIn } from '../service/api';", false],
    ['a view', 'ui/some-view.tsx', "import type { TaskId } from '../service/task';", false],
    ['a view', 'ui/some-view.tsx', "import { openExternal } from '../host/page/bridge';", false],
    ['a view', 'ui/some-view.tsx', "import { signIn } from '../state/service';", true],
    ['a store', 'state/some-store.ts', "import { fetchMe } from '../service/api';", true],
    ['a store', 'state/some-store.ts', "import { AppRoot } from '../ui/app-root';", false],
    ['the service layer', 'service/some-call.ts', "import { useDraftStore } from '../state/draft-store';", false],
    ['the service layer', 'service/some-call.ts', "import { AppRoot } from '../ui/app-root';", false],
    ['the bridge', 'host/page/some-command.ts', "import { useSessionStore } from '../../state/session-store';", false],
  ])('%s (%s) importing `%s` is allowed: %s', async (_layer, file, source, allowed) => {
    const errors = await layeringErrors(file, `${source}\nexport {};\n`);
    expect(errors.length === 0).toBe(allowed);
  });
});
