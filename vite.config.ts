import { defineConfig } from 'vitest/config';

// The host serves exactly three files: the document, one script module and
// one stylesheet. Everything is bundled into those.
export default defineConfig({
  root: 'ui',
  base: '/',
  publicDir: false,
  define: {
    __SERVICE_BASE_URL__: JSON.stringify(process.env.TALVORIN_SERVICE_URL ?? 'https://api.talvorin.com'),
    __APP_VERSION__: JSON.stringify(process.env.TALVORIN_VERSION ?? '0.1.6'),
  },
  build: {
    outDir: process.env.TALVORIN_UI_OUT ?? '../ui-dist',
    emptyOutDir: true,
    assetsInlineLimit: 100000000,
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    rollupOptions: {
      // The query library marks its modules for server rendering, which a
      // single client bundle has no use for.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    root: '.',
    environment: 'jsdom',
    globals: true,
    include: [
      'ui/**/*.test.{ts,tsx}',
      'state/**/*.test.{ts,tsx}',
      'service/**/*.test.{ts,tsx}',
      'host/page/**/*.test.ts',
      'tests/ui/**/*.test.{ts,tsx}',
    ],
    restoreMocks: true,
  },
});
