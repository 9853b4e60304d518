'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { once } = require('node:events');

const SERVER = path.join(__dirname, '..', 'server.js');

test('the command prints its port first, serves on 127.0.0.1 and stops on SIGTERM', async () => {
  const child = spawn(process.execPath, [SERVER, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    let out = '';
    child.stdout.setEncoding('utf8');
    while (!out.includes('\n')) {
      const [chunk] = await once(child.stdout, 'data');
      out += chunk;
    }
    const match = /^port (\d+) admin-token ([A-Za-z0-9_-]+)\n$/.exec(out);
    assert.ok(match, `first line: ${JSON.stringify(out)}`);
    const base = `http://127.0.0.1:${match[1]}`;
    const res = await fetch(`${base}/x.json`);
    assert.equal(res.status, 401);
    assert.deepEqual(await res.json(), { error: 'Permission denied' });
    assert.equal((await fetch(`${base}/__admin/state`)).status, 401);
    const state = await fetch(`${base}/__admin/state`, { headers: { Authorization: `Bearer ${match[2]}` } });
    assert.equal(state.status, 200);
    assert.equal((await state.json()).config.apiKeys, null);
  } finally {
    child.kill('SIGTERM');
  }
  const [code] = await once(child, 'exit');
  assert.equal(code, 0);
});

test('a bad argument is refused with a usage line', async () => {
  const cases = [
    [['--nonsense'], /usage/],
    [['--max-data-bytes', '0'], /the data bound must be a whole number of bytes above 0/],
    [['--max-data-bytes=lots'], /the data bound must be a whole number of bytes above 0/],
  ];
  for (const [args, message] of cases) {
    const child = spawn(process.execPath, [SERVER, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (chunk) => {
      err += chunk;
    });
    const [code] = await once(child, 'exit');
    assert.equal(code, 2, args.join(' '));
    assert.match(err, message);
  }
});

test('--api-key limits the accepted keys', async () => {
  const child = spawn(process.execPath, [SERVER, '--api-key', 'one', '--api-key=two'], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    let out = '';
    child.stdout.setEncoding('utf8');
    while (!out.includes('\n')) {
      const [chunk] = await once(child.stdout, 'data');
      out += chunk;
    }
    const port = /^port (\d+) /.exec(out)[1];
    const signUp = (key) =>
      fetch(`http://127.0.0.1:${port}/v1/accounts:signUp?key=${key}`, { method: 'POST', body: '{}' }).then((r) => r.status);
    assert.deepEqual([await signUp('one'), await signUp('two'), await signUp('three')], [200, 200, 400]);
  } finally {
    child.kill('SIGTERM');
  }
  await once(child, 'exit');
});
