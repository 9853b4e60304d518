'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const { LocalDb } = require('../server');
const { startServer, openStream } = require('../test-support');

const SERVER = path.join(__dirname, '..', 'server.js');
const IDENTITY = '/identitytoolkit.googleapis.com';
const FORM = { 'Content-Type': 'application/x-www-form-urlencoded' };

function tempFolder(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'local-db-state-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Starts the command; answers the child, its port and its admin token.
async function startCommand(args, env = {}) {
  const child = spawn(process.execPath, [SERVER, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    err += chunk;
  });
  const exited = once(child, 'exit');
  while (!out.includes('\n')) {
    const chunk = await Promise.race([once(child.stdout, 'data').then(([c]) => c), exited.then(() => null)]);
    if (chunk === null) throw new Error(`the server did not start: ${err}`);
    out += chunk;
  }
  const [, port, token] = /^port (\d+) admin-token (\S+)\n$/.exec(out);
  return { child, exited, port: Number(port), token };
}

async function json(base, method, target, body, headers = {}) {
  const res = await fetch(base + target, {
    method,
    headers,
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

test('with a state file the data, accounts and tokens outlive the server; revoked tokens stay revoked', async (t) => {
  const stateFile = path.join(tempFolder(t), 'db.json');
  const first = await startServer(t, { stateFile });
  const host = await first.signUp();
  const other = await first.signUp();
  await first.admin('accounts', { email: 'owner@example.com', password: 'correct horse' });
  assert.equal((await first.request('PUT', `/shares/1.json?auth=${host.idToken}`, { owner: host.localId, until: 5 })).status, 200);
  const pushed = await first.request('POST', `/shareSessions/1.json?auth=${other.idToken}`, { viewer: { provider: 'anonymous' } });
  await first.admin('set', { path: 'elsewhere', value: { a: [1, 2] }, ns: 'second' });
  await first.admin('revoke', { uid: other.localId });
  await first.db.close();

  const again = await startServer(t, { stateFile });
  assert.deepEqual(await again.admin('tree?path='), {
    shares: { 1: { owner: host.localId, until: 5 } },
    shareSessions: { 1: { [pushed.body.name]: { viewer: { provider: 'anonymous' } } } },
  });
  assert.deepEqual(await again.admin('tree?ns=second&path=elsewhere'), { a: [1, 2] });
  // The host's ID token still counts, and its refresh token still works.
  assert.equal((await again.request('GET', `/shares/1/owner.json?auth=${host.idToken}`)).body, host.localId);
  const refresh = `grant_type=refresh_token&refresh_token=${encodeURIComponent(host.refreshToken)}`;
  const refreshed = await again.request('POST', '/securetoken.googleapis.com/v1/token?key=k', { raw: refresh }, FORM);
  assert.equal(refreshed.status, 200);
  assert.equal(refreshed.body.user_id, host.localId);
  // The owner rule still knows whose share it is.
  assert.equal((await again.request('PUT', `/shares/1/until.json?auth=${refreshed.body.id_token}`, 6)).status, 200);
  assert.equal((await again.request('PUT', `/shares/1/until.json?auth=${(await again.signUp()).idToken}`, 7)).status, 401);
  // The password account signs in; the revoked account's tokens stay dead.
  const signIn = await again.request('POST', `${IDENTITY}/v1/accounts:signInWithPassword?key=k`, {
    email: 'owner@example.com',
    password: 'correct horse',
  });
  assert.equal(signIn.status, 200);
  assert.deepEqual((await again.request('GET', `/x.json?auth=${other.idToken}`)).body, { error: 'Auth token is expired' });

  // A reset empties the file too.
  await again.admin('reset', {});
  await again.db.close();
  const third = await startServer(t, { stateFile });
  assert.equal(await third.admin('tree?path='), null);
  assert.deepEqual((await third.request('GET', `/x.json?auth=${host.idToken}`)).body, { error: 'Could not parse auth token.' });
});

test('a server killed right after its replies has every answered change, via --state and via LOCAL_DB_STATE', async (t) => {
  const dir = tempFolder(t);
  const stateFile = path.join(dir, 'db.json');
  // A temporary file left by an earlier kill in the middle of a write changes nothing.
  fs.writeFileSync(`${stateFile}.tmp`, '{"half');
  const started = await startCommand(['--state', stateFile]);
  const base = `http://127.0.0.1:${started.port}`;
  const up = await json(base, 'POST', `${IDENTITY}/v1/accounts:signUp?key=k`, {});
  for (let i = 0; i < 20; i += 1) {
    assert.equal((await json(base, 'PATCH', `/log.json?auth=${up.body.idToken}`, { [`n${i}`]: i })).status, 200);
  }
  started.child.kill('SIGKILL');
  await started.exited;

  const again = await startCommand(['--port', String(started.port)], { LOCAL_DB_STATE: stateFile });
  t.after(() => again.child.kill('SIGKILL'));
  assert.notEqual(again.token, started.token);
  const read = await json(base, 'GET', `/log.json?auth=${up.body.idToken}`);
  assert.equal(read.status, 200);
  assert.deepEqual(read.body, Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`n${i}`, i])));
  // The left-over temporary file was written over and renamed like any other.
  assert.deepEqual(fs.readdirSync(dir), ['db.json']);
});

test('a state file that cannot be read stops the server and stays as it was; a failed save is no success', async (t) => {
  const dir = tempFolder(t);
  const stateFile = path.join(dir, 'db.json');
  for (const text of ['{"version":1,"roots":{', '[]', '{"version":2,"roots":{},"accounts":{}}', '{"version":1,"roots":{}}']) {
    fs.writeFileSync(stateFile, text);
    const child = spawn(process.execPath, [SERVER, '--state', stateFile], { stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (chunk) => {
      err += chunk;
    });
    const [code] = await once(child, 'exit');
    assert.equal(code, 1, text);
    assert.match(err, /is not a state file of this server/);
    assert.equal(fs.readFileSync(stateFile, 'utf8'), text);
  }
  assert.throws(() => new LocalDb({ stateFile: dir }), /cannot read the state file/);

  // The folder of the file is gone: the change is refused as a server error and not made, so
  // neither a reader nor a stream sees what the file could not keep.
  const gone = path.join(dir, 'gone');
  fs.mkdirSync(gone);
  const s = await startServer(t, { stateFile: path.join(gone, 'db.json') });
  const { idToken } = await s.signUp();
  const stream = await openStream(s.base, `/x.json?auth=${idToken}`);
  t.after(() => stream.close());
  assert.deepEqual((await stream.next()).data, { path: '/', data: null });
  fs.rmSync(gone, { recursive: true });
  assert.equal((await s.request('PUT', `/x.json?auth=${idToken}`, 1)).status, 500);
  assert.equal((await s.request('GET', `/x.json?auth=${idToken}`)).body, null);
  fs.mkdirSync(gone);
  assert.equal((await s.request('PUT', `/x.json?auth=${idToken}`, 2)).status, 200);
  assert.deepEqual(await stream.next(), { event: 'put', data: { path: '/', data: 2 } });
});

test('an account or token change the state file cannot take is not made', async (t) => {
  const gone = path.join(tempFolder(t), 'gone');
  fs.mkdirSync(gone);
  const stateFile = path.join(gone, 'db.json');
  const s = await startServer(t, { stateFile });
  const host = await s.signUp();
  await s.admin('accounts', { email: 'owner@example.com', password: 'correct horse' });
  const saved = () => JSON.parse(fs.readFileSync(stateFile, 'utf8')).accounts;
  const cases = [
    ['a sign-up', () => s.request('POST', `${IDENTITY}/v1/accounts:signUp?key=k`, {})],
    ['a password sign-in', () => s.request('POST', `${IDENTITY}/v1/accounts:signInWithPassword?key=k`, { email: 'owner@example.com', password: 'correct horse' })],
    ['a token refresh', () => s.request('POST', '/securetoken.googleapis.com/v1/token?key=k', { raw: `grant_type=refresh_token&refresh_token=${host.refreshToken}` }, FORM)],
    ['an account made by the admin API', () => s.request('POST', '/__admin/accounts', { email: 'new@example.com', password: 'battery staple' }, s.adminHeaders)],
  ];
  for (const [what, call] of cases) {
    const before = saved();
    fs.rmSync(gone, { recursive: true });
    const refused = await call();
    assert.equal(refused.status, 500, what);
    assert.equal(refused.text.includes('idToken'), false, what);
    // The refused change is gone at once: the next request that changes nothing is answered.
    assert.equal((await s.request('GET', `/x.json?auth=${host.idToken}`)).status, 200, what);
    fs.mkdirSync(gone);
    assert.equal((await s.request('PUT', `/x.json?auth=${host.idToken}`, what)).status, 200, what);
    assert.deepEqual(saved(), before, what);
  }
  assert.equal((await s.request('POST', `${IDENTITY}/v1/accounts:signInWithPassword?key=k`, { email: 'new@example.com', password: 'battery staple' })).body.error.message, 'EMAIL_NOT_FOUND');
});
