// Lint rules for the interface: TypeScript's recommended checks, React's hook
// rules, and the layering of the page's code. Views (ui/) reach the service
// and the host bridge only through the stores and hooks of state/; state/
// never reaches back into the views; the service layer and the bridge know
// neither.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

const layer = (message, ...groups) => ({
  'no-restricted-imports': ['error', { patterns: groups.map((group) => ({ group, message })) }],
});

const BELOW_UI = 'Views reach the service and the host bridge through state/.';
const BELOW_STATE = 'state/ must not depend on the views.';
const BELOW_SERVICE = 'The service layer and the host bridge depend on no view and no store.';

export default tseslint.config(
  { ignores: ['build*/**', 'ui-dist/**', 'test-results/**', 'node_modules/**', 'bench/**', 'tools/**', 'docs/**', 'update/**'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { globals: { ...globals.browser } },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  {
    files: ['ui/**/*.{ts,tsx}'],
    rules: layer(BELOW_UI, ['**/service/*', '**/host/*', '**/host/**']),
  },
  {
    files: ['state/**/*.{ts,tsx}'],
    ignores: ['state/**/*.test.{ts,tsx}'],
    rules: layer(BELOW_STATE, ['**/ui/*']),
  },
  {
    files: ['service/**/*.{ts,tsx}', 'host/page/**/*.ts'],
    ignores: ['**/*.test.ts'],
    rules: layer(BELOW_SERVICE, ['**/ui/*', '**/state/*']),
  },
  {
    // The request-cache tests install their harness with a plain set-up
    // function whose name reads like a hook.
    files: ['state/*.test.{ts,tsx}'],
    rules: { 'react-hooks/rules-of-hooks': 'off' },
  },
  {
    files: ['tests/e2e/**/*.{js,mjs}', '*.config.{js,ts}'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    // A bare function expression, injected into the page as text.
    files: ['tests/e2e/host-stand-in.js'],
    rules: { '@typescript-eslint/no-unused-expressions': 'off' },
  },
);
