'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, openStream } = require('../test-support');

// A host account owning hosts/D1, with a session tree, and a stream on that tree.
async function watchedHost(t) {
  const s = await startServer(t);
  const host = await s.signUp();
  await s.admin('set', { path: 'hosts/D1', value: { owner: host.localId } });
  await s.admin('set', { path: 'sessions/D1/s0/viewer', value: { createdAt: 5 } });
  const stream = await openStream(s.base, `/sessions/D1.json?ns=&auth=${host.idToken}`);
  assert.equal(stream.status, 200);
  return { s, host, stream, q: `auth=${host.idToken}` };
}

test('a stream starts with the data and hears every change below its path', async (t) => {
  const { s, stream, q } = await watchedHost(t);
  const viewer = await s.signUp();
  const vq = `auth=${viewer.idToken}`;
  assert.deepEqual(await stream.next(), { event: 'put', data: { path: '/', data: { s0: { viewer: { createdAt: 5 } } } } });

  // Each change and the one event it must cause (writes elsewhere and no-op writes cause none,
  // which the following row shows).
  const changes = [
    [['PUT', 'sessions/D1/s1/toHost/k1', vq, { t: 'offer' }], ['put', '/s1/toHost/k1', { t: 'offer' }]],
    [['PUT', 'elsewhere/x', vq, 1], null],
    [['PUT', 'sessions/D1/s1/toHost/k1', vq, { t: 'offer' }], null],
    [['PATCH', 'sessions/D1/s1', vq, { gone: true, 'toHost/k2': { t: 'ice' } }], ['patch', '/s1', { gone: true, 'toHost/k2': { t: 'ice' } }]],
    [['PATCH', 'sessions/D1', q, { 's1/toHost/k1': null }], ['patch', '/', { 's1/toHost/k1': null }]],
    [['PATCH', 'sessions', q, { 'D1/s2/gone': true, 'D9/x': 1 }], ['patch', '/', { 's2/gone': true }]],
    [['PATCH', '', q, { sessions: { D1: { s3: { gone: true } } } }], ['put', '/', { s3: { gone: true } }]],
    [['POST', 'sessions/D1/s3/toHost', vq, { t: 'ice' }], ['put', '/s3/toHost/<push>', { t: 'ice' }]],
    [['DELETE', 'sessions/D1', q], ['put', '/', null]],
  ];
  for (const [[method, path, auth, body], expected] of changes) {
    const res = await s.request(method, `/${path}.json?${auth}`, body);
    assert.equal(res.status, 200, `${method} ${path}: ${res.text}`);
    if (!expected) continue;
    const [event, eventPath, data] = expected;
    const pushed = res.body && res.body.name;
    assert.deepEqual(
      await stream.next(),
      { event, data: { path: eventPath.replace('<push>', pushed), data } },
      `${method} ${path}`,
    );
  }
  // Server timestamps arrive resolved, and admin writes are heard like any other.
  await s.admin('set', { path: 'sessions/D1/s4/viewer/createdAt', value: { '.sv': 'timestamp' } });
  const stamped = await stream.next();
  assert.equal(stamped.data.path, '/s4/viewer/createdAt');
  assert.equal(typeof stamped.data.data, 'number');
  stream.close();
});

test('keep-alive events come at the configured interval', async (t) => {
  const { s, stream } = await watchedHost(t);
  await stream.next();
  await s.admin('config', { keepAliveMs: 20 });
  assert.deepEqual(await stream.next(), { event: 'keep-alive', data: null });
  assert.deepEqual(await stream.next(), { event: 'keep-alive', data: null });
  stream.close();
});

test('a stream ends with cancel, auth_revoked or a plain close as the service ends it', async (t) => {
  const cases = [
    ['owner changes', (s) => s.admin('set', { path: 'hosts/D1/owner', value: 'someone-else' }), 'cancel', null],
    ['token expired', (s) => s.admin('expire', {}), 'auth_revoked', 'credential is no longer valid'],
    ['account revoked', (s, host) => s.admin('revoke', { uid: host.localId }), 'auth_revoked', 'credential is no longer valid'],
    ['server closes', (s) => s.admin('close-streams', {}), null, null],
  ];
  for (const [label, act, event, data] of cases) {
    const { s, host, stream } = await watchedHost(t);
    await stream.next();
    await act(s, host);
    const expected = event ? [{ event, data }, null] : [null];
    for (const item of expected) assert.deepEqual(await stream.next(), item, label);
    assert.deepEqual((await s.admin('state')).streams, [], label);
  }
});

test('an ID token that runs out ends its stream with auth_revoked', async (t) => {
  const s = await startServer(t);
  // A short lifetime; a longer one only when a busy machine let the token run out before the
  // stream opened.
  let stream;
  for (const lifetime of [0.2, 1, 5]) {
    await s.admin('config', { tokenLifetimeS: lifetime });
    const { idToken } = await s.signUp();
    stream = await openStream(s.base, `/anything.json?auth=${idToken}`);
    if (stream.status === 200) break;
  }
  assert.equal((await stream.next()).event, 'put');
  assert.deepEqual(await stream.next(), { event: 'auth_revoked', data: 'credential is no longer valid' });
  assert.equal(await stream.next(), null);
});

test('a stream that may not be opened is refused with the error body', async (t) => {
  const s = await startServer(t);
  const owner = await s.signUp();
  const other = await s.signUp();
  await s.admin('set', { path: 'hosts/D1/owner', value: owner.localId });
  const expired = await s.signUp();
  await s.admin('expire', { uid: expired.localId });
  await s.admin('fail', { path: 'sessions/D2', status: 503, times: 1 });
  const cases = [
    [`/sessions/D1.json?auth=${other.idToken}`, 401, { error: 'Permission denied' }],
    ['/sessions/D1.json', 401, { error: 'Permission denied' }],
    [`/sessions/D1.json?auth=${expired.idToken}`, 401, { error: 'Auth token is expired' }],
    [`/sessions/D2.json?auth=${other.idToken}`, 503, { error: 'Service unavailable' }],
  ];
  for (const [path, status, body] of cases) {
    assert.deepEqual(await openStream(s.base, path), { status, body }, path);
  }
  const open = await openStream(s.base, `/sessions/D1.json?auth=${owner.idToken}`);
  assert.equal(open.status, 200);
  open.close();
});

test('a stream can be redirected like any other call', async (t) => {
  const s = await startServer(t);
  const host = await s.signUp();
  await s.admin('redirect', { path: 'anything', method: 'GET', times: 1 });
  const res = await fetch(`${s.base}/anything.json?auth=${host.idToken}`, {
    headers: { Accept: 'text/event-stream' },
    redirect: 'manual',
  });
  assert.equal(res.status, 307);
  assert.equal(res.headers.get('location'), `${s.base}/anything.json`);
  assert.deepEqual((await s.admin('state')).streams, []);
  const stream = await openStream(s.base, `/anything.json?auth=${host.idToken}`);
  assert.equal(stream.status, 200);
  assert.equal((await stream.next()).event, 'put');
  stream.close();
});
