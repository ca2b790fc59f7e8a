import js from '@eslint/js';
import ts from 'typescript-eslint';
import svelte from 'eslint-plugin-svelte';
import globals from 'globals';

export default ts.config(
  { ignores: ['node_modules/', 'dist/', 'dist-e2e/', 'dist-refused/', 'dist-window/'] },
  js.configs.recommended,
  ...ts.configs.recommended,
  ...svelte.configs.recommended,
  {
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    rules: {
      // Seams that later screens fill keep their parameters; an underscore marks them.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  {
    files: ['**/*.svelte', '**/*.svelte.ts'],
    languageOptions: { parserOptions: { parser: ts.parser } },
  },
  {
    // The engine link knows no store: the page gives it listeners at start (engine/wiring.ts).
    files: ['src/lib/engine/link.ts'],
    rules: {
      'no-restricted-imports': ['error', { patterns: ['../stores/*', '../components/*', './dispatcher', './wiring'] }],
    },
  },
  {
    // Stores send through the link and never see the dispatcher or the wiring, which import them.
    files: ['src/lib/stores/*.ts'],
    ignores: ['src/lib/stores/*.test.ts'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          paths: [
            { name: '../engine/dispatcher', message: 'Only engine/wiring.ts hands engine messages to the stores.' },
            { name: '../engine/wiring', message: 'The wiring imports the stores, not the other way round.' },
            {
              name: '../engine/link',
              allowImportNames: ['wsSend', 'wsSendOrQueue', 'isWsConnected', 'setLastAuth'],
              message: 'Stores use only the sending side of the link.',
            },
          ],
        },
      ],
    },
  },
);
