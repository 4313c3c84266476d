// The page (dist/) runs in the window's browser engine; the tests and the
// benchmarks run under node (the page's modules under jsdom, whose window
// they also reach through browser globals).
import js from '@eslint/js';
import globals from 'globals';

// ESLint's recommended rules, and three of our own on top: a callback may
// name the parameters it is given and does not use.
const rules = {
  ...js.configs.recommended.rules,
  'no-unused-vars': ['error', { args: 'none' }],
  'no-undef': 'error',
  eqeqeq: 'error',
};

export default [
  { ignores: ['build/**', 'build-*/**', 'node_modules/**'] },
  {
    files: ['dist/**/*.js'],
    languageOptions: { ecmaVersion: 'latest', sourceType: 'module', globals: { ...globals.browser } },
    rules,
  },
  {
    files: ['tests/**/*.{js,mjs}', 'bench/**/*.{js,mjs}', 'eslint.config.js'],
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      globals: { ...globals.node, ...globals.browser },
    },
    rules,
  },
];
