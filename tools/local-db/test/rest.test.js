'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('../test-support');

const INVALID_DATA = "Invalid data; couldn't parse JSON object, array, or value.";
const INVALID_OBJECT =
  "Invalid data; couldn't parse JSON object. Are you sending a JSON object with valid key names?";

test('REST reads and writes follow the database semantics', async (t) => {
  const s = await startServer(t);
  const { idToken } = await s.signUp();
  const q = `ns=t&auth=${idToken}`;
  // Each step runs on the state the previous ones left.
  const steps = [
    { method: 'GET', path: 'a', status: 200, expect: null },
    {
      method: 'PUT',
      path: 'a/b',
      body: { x: 1, list: ['p', 'q'], empty: {}, gone: null, deep: { e: {} } },
      status: 200,
      expect: { x: 1, list: ['p', 'q'] },
    },
    {
      method: 'PATCH',
      path: 'a',
      body: { 'b/x': null, 'c/d': true, e: 2 },
      status: 200,
      expect: { 'b/x': null, 'c/d': true, e: 2 },
    },
    { method: 'GET', path: 'a', status: 200, expect: { b: { list: ['p', 'q'] }, c: { d: true }, e: 2 } },
    { method: 'GET', path: 'a', query: '&shallow=true', status: 200, expect: { b: true, c: true, e: true } },
    { method: 'GET', path: 'a/e', query: '&shallow=true', status: 200, expect: 2 },
    { method: 'DELETE', path: 'a/b/list', status: 200, expect: null },
    { method: 'GET', path: 'a/b', status: 200, expect: null },
    { method: 'PUT', path: 'a/c', body: {}, status: 200, expect: null },
    { method: 'PUT', path: 'a/e/f', body: 'leaf replaced', status: 200, expect: 'leaf replaced' },
    { method: 'PUT', path: 'n', body: 2.5, status: 200, expect: 2.5 },
    { method: 'PUT', path: 'sparse', body: { 0: 'a', 5: 'b' }, status: 200, expect: { 0: 'a', 5: 'b' } },
    { method: 'GET', path: '', status: 200, expect: { a: { e: { f: 'leaf replaced' } }, n: 2.5, sparse: { 0: 'a', 5: 'b' } } },
    { method: 'PUT', path: '', body: true, status: 200, expect: true },
    { method: 'GET', path: '', status: 200, expect: true },
    { method: 'GET', path: 'a', status: 200, expect: null },
    // Refusals, with the service's error texts.
    { method: 'PUT', path: 'a', body: { raw: '{bad' }, status: 400, expect: { error: INVALID_DATA } },
    { method: 'POST', path: 'a', body: { raw: '' }, status: 400, expect: { error: INVALID_DATA } },
    { method: 'PATCH', path: 'a', body: [1], status: 400, expect: { error: INVALID_OBJECT } },
    { method: 'PATCH', path: 'a', body: 'text', status: 400, expect: { error: INVALID_OBJECT } },
    { method: 'PATCH', path: 'a', body: { 'x.y': 1 }, status: 400, expect: { error: INVALID_OBJECT } },
    { method: 'PUT', path: 'a', body: { 'x#': 1 }, status: 400, expect: { error: INVALID_OBJECT } },
    { method: 'PATCH', path: 'a', body: { x: 1, 'x/y': 2 }, status: 400 },
    { method: 'PUT', path: 'a', body: { at: { '.sv': 'nonsense' } }, status: 400, expect: { error: INVALID_DATA } },
    { method: 'GET', path: 'a$b', status: 400, expect: { error: 'Invalid path: Invalid token in path' } },
    { method: 'GET', path: '', status: 200, expect: true },
  ];
  for (const step of steps) {
    const res = await s.request(step.method, `/${step.path}.json?${q}${step.query ?? ''}`, step.body);
    const label = `${step.method} ${step.path} ${JSON.stringify(step.body)}`;
    assert.equal(res.status, step.status, `${label}: ${res.text}`);
    if ('expect' in step) assert.deepEqual(res.body, step.expect, label);
  }
});

test('server timestamps resolve anywhere in a body, on the server clock', async (t) => {
  const s = await startServer(t);
  const { idToken } = await s.signUp();
  await s.admin('config', { clockOffsetMs: 100000 });
  const before = Date.now() + 100000;
  const ts = { '.sv': 'timestamp' };
  const put = await s.request('PUT', `/r.json?auth=${idToken}`, { at: ts, deep: { list: [ts, 'x'] } });
  const posted = await s.request('POST', `/r/log.json?auth=${idToken}`, ts);
  const patched = await s.request('PATCH', `/r.json?auth=${idToken}`, { 'p/q': ts });
  const after = Date.now() + 100000;
  const stored = await s.admin('tree?path=r');
  const stamps = [
    put.body.at,
    put.body.deep.list[0],
    stored.log[posted.body.name],
    patched.body['p/q'],
    stored.p.q,
  ];
  for (const stamp of stamps) {
    assert.ok(Number.isInteger(stamp) && stamp >= before && stamp <= after, `stamp ${stamp}`);
  }
  assert.equal(stored.at, put.body.at);
  // The "Date" header is on the same clock, to the second.
  for (const res of [put, posted, patched]) {
    const date = Date.parse(res.headers.get('date'));
    assert.ok(date >= Math.floor(before / 1000) * 1000 && date <= after, `date ${res.headers.get('date')}`);
  }
});

test('push keys are 20 characters and sort in creation order, also when the clock is moved back', async (t) => {
  const s = await startServer(t);
  const { idToken } = await s.signUp();
  const names = [];
  for (let i = 0; i < 40; i += 1) {
    if (i === 20) await s.admin('config', { clockOffsetMs: -3600000 });
    const res = await s.request('POST', `/list.json?auth=${idToken}`, { i });
    assert.equal(res.status, 200);
    names.push(res.body.name);
  }
  for (const name of names) assert.match(name, /^[-0-9A-Za-z_]{20}$/);
  assert.deepEqual([...names].sort(), names);
  assert.equal(new Set(names).size, names.length);
  const listed = await s.request('GET', `/list.json?auth=${idToken}&shallow=true`);
  assert.deepEqual(Object.keys(listed.body).sort(), names);
});

test('namespaces keep separate trees', async (t) => {
  const s = await startServer(t);
  const { idToken } = await s.signUp();
  await s.request('PUT', `/k.json?ns=one&auth=${idToken}`, 1);
  await s.request('PUT', `/k.json?auth=${idToken}`, 'default');
  assert.deepEqual((await s.request('GET', `/k.json?ns=one&auth=${idToken}`)).body, 1);
  assert.deepEqual((await s.request('GET', `/k.json?ns=two&auth=${idToken}`)).body, null);
  assert.deepEqual((await s.request('GET', `/k.json?auth=${idToken}`)).body, 'default');
  assert.deepEqual(await s.admin('tree?ns=one'), { k: 1 });
});

test('fail and stall rules shape the answers of a path', async (t) => {
  const s = await startServer(t);
  const { idToken } = await s.signUp();
  const url = `/hosts/D1/online.json?auth=${idToken}`;

  await s.admin('fail', { path: 'hosts/D1/online', method: 'PUT', status: 503, times: 2 });
  await s.admin('fail', { path: 'accounts:signUp', status: 400, message: 'TOO_MANY_ATTEMPTS_TRY_LATER' });
  await s.admin('fail', { path: 'logs', subtree: true, status: 500, body: { error: 'custom' } });
  const statuses = [];
  for (let i = 0; i < 3; i += 1) statuses.push((await s.request('PUT', url, 1)).status);
  assert.deepEqual(statuses, [503, 503, 200]);
  const signUp = await s.request('POST', '/v1/accounts:signUp?key=k', {});
  assert.equal(signUp.status, 400);
  assert.equal(signUp.body.error.message, 'TOO_MANY_ATTEMPTS_TRY_LATER');
  assert.deepEqual((await s.request('PATCH', `/logs/D1.json?auth=${idToken}`, { a: 1 })).body, { error: 'custom' });
  assert.equal((await s.request('PATCH', `/logsX.json?auth=${idToken}`, { a: 1 })).status, 200);
  // A body that is not JSON, with any status.
  await s.admin('fail', { path: 'usage/D1', method: 'GET', status: 200, rawBody: '<html>not json', times: 1 });
  const raw = await fetch(`${s.base}/usage/D1.json?auth=${idToken}&shallow=true`);
  assert.equal(raw.status, 200);
  assert.equal(await raw.text(), '<html>not json');
  assert.equal((await s.admin('fail', { path: 'x', status: 500, rawBody: 3 }).catch((e) => e.message)).includes('rawBody'), true);

  // Held until released: nothing is written before the release.
  const { id } = await s.admin('stall', { path: 'hosts/D1/online' });
  const pending = s.request('PUT', url, 2);
  await s.until(async () => (await s.admin('state')).held.length === 1, 'the held request');
  assert.equal(await s.admin('tree?path=hosts/D1/online'), 1);
  assert.deepEqual(await s.admin('release', { id }), { released: 1 });
  assert.equal((await pending).status, 200);
  assert.equal(await s.admin('tree?path=hosts/D1/online'), 2);

  // A held request whose client gave up is dropped, not applied.
  await s.admin('stall', { path: 'hosts/D1/online' });
  const abort = new AbortController();
  const gone = fetch(s.base + url, { method: 'PUT', body: '3', signal: abort.signal }).catch(() => 'aborted');
  await s.until(async () => (await s.admin('state')).held.length === 1, 'the held request');
  abort.abort();
  assert.equal(await gone, 'aborted');
  await s.until(async () => (await s.admin('state')).held[0].gone, 'the server to see the client leave');
  await s.admin('release', {});
  await s.until(async () => (await s.admin('requests')).at(-1).status === 'dropped', 'the drop');
  assert.equal(await s.admin('tree?path=hosts/D1/online'), 2);

  // A stall with a time goes on by itself.
  await s.admin('stall', { path: 'hosts/D1/online', ms: 20, times: 1 });
  assert.equal((await s.request('PUT', url, 4)).status, 200);
  assert.equal(await s.admin('tree?path=hosts/D1/online'), 4);
});

test('the request log names each call, its query items in order and no secrets', async (t) => {
  const s = await startServer(t);
  await s.admin('accounts', { email: 'a@example.com', password: 'secret-password' });
  const signIn = await s.request('POST', '/v1/accounts:signInWithPassword?key=k', {
    email: 'a@example.com',
    password: 'secret-password',
    returnSecureToken: true,
  });
  await s.request('PUT', `/x.json?ns=n&auth=${signIn.body.idToken}`, { v: 1 });
  const log = await s.admin('requests');
  assert.deepEqual(
    log.map(({ method, target, query, ns, status }) => ({ method, target, query, ns, status })),
    [
      { method: 'POST', target: 'accounts:signInWithPassword', query: ['key'], ns: null, status: 200 },
      { method: 'PUT', target: 'x', query: ['ns', 'auth'], ns: 'n', status: 200 },
    ],
  );
  assert.equal(log[0].body.password, '<secret>');
  assert.deepEqual(log[1].body, { v: 1 });
  assert.ok(!JSON.stringify(log).includes(signIn.body.idToken));
});

test('a redirect rule answers matching calls with a 307 to this server', async (t) => {
  const s = await startServer(t);
  const { idToken } = await s.signUp();
  const url = `/hosts/D1/online.json?ns=n&auth=${idToken}`;
  await s.admin('redirect', { path: 'hosts/D1/online', method: 'PUT', times: 1 });
  await s.admin('redirect', { path: 'elsewhere', location: 'https://db.example.com/elsewhere.json' });
  const moved = await fetch(s.base + url, { method: 'PUT', body: '1', redirect: 'manual' });
  assert.equal(moved.status, 307);
  // The same path on this server, without the query.
  assert.equal(moved.headers.get('location'), `${s.base}/hosts/D1/online.json`);
  assert.equal(await s.admin('tree?ns=n&path=hosts/D1/online'), null);
  // Used up after `times`; the request at the Location is served as usual.
  assert.equal((await s.request('PUT', url, 2)).status, 200);
  assert.equal(await s.admin('tree?ns=n&path=hosts/D1/online'), 2);
  const away = await fetch(`${s.base}/elsewhere.json?auth=${idToken}`, { redirect: 'manual' });
  assert.equal(away.headers.get('location'), 'https://db.example.com/elsewhere.json');
  const log = await s.admin('requests');
  assert.deepEqual(log.slice(-3).map((r) => `${r.method} ${r.target} ${r.status}`), [
    'PUT hosts/D1/online 307',
    'PUT hosts/D1/online 200',
    'GET elsewhere 307',
  ]);
  assert.equal((await s.admin('state')).rules.redirect.length, 1);
  await s.admin('clear-rules', {});
  assert.equal((await s.admin('state')).rules.redirect.length, 0);
});
