// The git lines the Source control pane builds, run for real: the fake
// bridge hands `git` and the terminal's command line to /bin/sh in a
// temporary repository, as the native side does, so a file name or message
// holding shell syntax must reach git unchanged and run nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { panelsPage, waitFor } from './panels-page.mjs';

let repo;
const NAME = "it's $(touch made-by-name) & `touch tick` 100%.txt";
const MESSAGE = 'say "hi" & it\'s 100% $(touch made-by-message) `touch tock` \\n %s';

const sh = (line) => {
  const r = spawnSync('/bin/sh', ['-c', line], { cwd: repo, encoding: 'utf8' });
  if (r.status !== 0) throw r.stderr.trim();
  return r.stdout;
};

before(() => {
  repo = mkdtempSync(join(tmpdir(), 'kva-panels-git-'));
  const git = (...args) => execFileSync('git', args, { cwd: repo, encoding: 'utf8' });
  git('init', '-q', '-b', 'trunk');
  git('config', 'user.name', 'Test');
  git('config', 'user.email', 'test@example.invalid');
  writeFileSync(join(repo, NAME), 'one\n');
  git('add', '-A');
  git('commit', '-q', '-m', 'first');
  writeFileSync(join(repo, NAME), 'one\ntwo\n');
});
after(() => rmSync(repo, { recursive: true, force: true }));

test('status, diff and commit through a real shell and git keep names and messages as typed', async () => {
  const ctx = await panelsPage({
    answers: {
      git: ({ args }) => sh(`git ${args}`),
      term_spawn: ({ cmd }) => { sh(cmd); return null; },
    },
  });
  try {
    await ctx.panels.gitStatus();
    assert.equal(ctx.page.$('#st-branch').textContent, '\u2442 trunk');
    const row = ctx.page.$('#git-out .row');
    assert.equal(row.querySelector('.nm').textContent, NAME);

    ctx.page.click(row);
    await waitFor(() => ctx.editor.current()?.kind === 'diff');
    assert.equal(ctx.editor.current().path, `${NAME} \u27F7 HEAD`);
    assert.match(ctx.editor.current().text, /^diff --git[\s\S]*\n\+two$/);

    ctx.page.$('#commit-msg').value = MESSAGE;
    ctx.page.click('#commit-go');
    await waitFor(() => ctx.bridge.callsOf('term_spawn').length === 1);
    assert.equal(sh('git log -1 --format=%B').replace(/\n+$/, ''), MESSAGE);
    assert.equal(sh('git status --porcelain'), '');
    assert.deepEqual(readdirSync(repo).sort(), ['.git', NAME]);
    for (const made of ['made-by-name', 'made-by-message', 'tick', 'tock']) assert.ok(!existsSync(join(repo, made)), made);
  } finally {
    ctx.page.close();
  }
});

test('shellQuote round trip: sh hands the text back unchanged', async () => {
  const ctx = await panelsPage();
  try {
    const TEXTS = ["plain", "it's", "''", "'\\''", '$(id)', '`id`', '"double" & ; | > < * ? [a] ~ #', '%s %n %%', 'line\nbreak', '', ' lead and trail '];
    for (const text of TEXTS) {
      const r = spawnSync('/bin/sh', ['-c', `printf '%s' ${ctx.panels.shellQuote(text)}`], { encoding: 'utf8' });
      assert.equal(r.stdout, text, JSON.stringify(text));
    }
  } finally {
    ctx.page.close();
  }
});

// A fresh repository in a temporary folder and a shell in it (throws git's
// error text on a failure), with a page whose `git` command runs there.
async function realRepo(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const run = (line) => {
    const r = spawnSync('/bin/sh', ['-c', line], { cwd: dir, encoding: 'utf8' });
    if (r.status !== 0) throw r.stderr.trim();
    return r.stdout;
  };
  const ctx = await panelsPage({ answers: { git: ({ args }) => run(`git ${args}`) } });
  run('git init -q -b trunk && git config user.name Test && git config user.email test@example.invalid');
  return { dir, run, ctx };
}

test('with a real git: a repository without a commit is "not a repository"; a staged rename shows its new name and that file\'s diff', async () => {
  const { dir: fresh, run: inFresh, ctx } = await realRepo('kva-panels-git-fresh-');
  try {
    writeFileSync(join(fresh, 'old.txt'), 'kept\n');
    await ctx.panels.gitStatus();
    assert.equal(ctx.page.$('#git-out').textContent, 'Not a git repository.');
    assert.equal(ctx.page.$('#st-branch').textContent, '');

    inFresh('git add -A && git commit -q -m first && git mv old.txt new.txt');
    await ctx.panels.gitStatus();
    const row = ctx.page.$('#git-out .row');
    assert.deepEqual([row.querySelector('.nm').textContent, row.querySelector('.tag').textContent, row.title],
      ['new.txt', 'R', 'new.txt \u2190 old.txt']);
    ctx.page.click(row);
    await waitFor(() => ctx.editor.current()?.kind === 'diff');
    assert.match(ctx.editor.current().text, /^diff --git a\/new.txt b\/new.txt\nnew file mode[\s\S]*\n\+kept$/);
  } finally {
    ctx.page.close();
    rmSync(fresh, { recursive: true, force: true });
  }
});

test('with a real git: names git would quote are listed as they are and their diffs open', async () => {
  const NAMES = ['caf\u00e9.txt', 'say "hi".txt', 'line\nbreak.txt', 'a:1: b.txt', 'tab\there.txt', ' lead.txt', 'back\\slash.txt'];
  const { dir: named, run: inNamed, ctx } = await realRepo('kva-panels-git-names-');
  try {
    for (const name of NAMES) writeFileSync(join(named, name), 'one\n');
    inNamed('git add -A && git commit -q -m first');
    for (const name of NAMES) writeFileSync(join(named, name), 'one\ntwo\n');
    writeFileSync(join(named, 'new \u00fc "x".txt'), 'fresh\n');
    await ctx.panels.gitStatus();
    const rows = ctx.page.$$('#git-out .row').map((r) => [r.querySelector('.nm').textContent, r.querySelector('.tag').textContent]);
    assert.deepEqual(rows.sort(), [...NAMES.map((n) => [n, 'M']), ['new \u00fc "x".txt', 'U']].sort());
    for (const name of NAMES) {
      const row = ctx.page.$$('#git-out .row').find((r) => r.querySelector('.nm').textContent === name);
      ctx.page.click(row);
      await waitFor(() => ctx.editor.current()?.path === `${name} \u27F7 HEAD`);
      assert.match(ctx.editor.current().text, /^diff --git [\s\S]*\n\+two$/, JSON.stringify(name));
    }
  } finally {
    ctx.page.close();
    rmSync(named, { recursive: true, force: true });
  }
});

test('a name that is not UTF-8 shows as such and opens no other file', async () => {
  const ctx = await panelsPage({
    git: { 'rev-parse --abbrev-ref HEAD': 'main\n', 'status --porcelain -z': '?? caf\uFFFD.txt\0 M caf\u00e9.txt\0' },
    answers: { tool: 'caf\uFFFD.txt:1: hit' },
  });
  try {
    await ctx.panels.gitStatus();
    const [odd] = ctx.page.$$('#git-out .row');
    assert.equal(odd.querySelector('.nm').textContent, 'caf\uFFFD.txt');
    assert.match(odd.title, /not valid UTF-8/);
    ctx.page.click(odd);
    await waitFor(() => ctx.page.$('#toasts .toast.err'));
    assert.match(ctx.page.$('#toasts .toast-text').textContent, /caf\uFFFD\.txt: its name is not valid UTF-8/);
    assert.equal(ctx.bridge.callsOf('git').filter((c) => c.args.args.startsWith('diff')).length, 0);
    assert.equal(ctx.editor.current(), null);
  } finally {
    ctx.page.close();
  }
});
