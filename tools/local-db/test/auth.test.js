'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('../test-support');

const IDENTITY = '/identitytoolkit.googleapis.com';

// The token endpoint a client derives from its Identity Toolkit base.
function tokenEndpoint(authBase) {
  return `${authBase.replace('/identitytoolkit.googleapis.com', '/securetoken.googleapis.com')}/v1/token?key=k`;
}

function refreshBody(refreshToken) {
  return { raw: `grant_type=refresh_token&refresh_token=${encodeURIComponent(refreshToken)}` };
}

const FORM = { 'Content-Type': 'application/x-www-form-urlencoded' };

test('anonymous sign-up, refresh at the derived token endpoint, and the tokens at work', async (t) => {
  const s = await startServer(t);
  const up = await s.request('POST', `${IDENTITY}/v1/accounts:signUp?key=k`, { returnSecureToken: true });
  assert.equal(up.status, 200);
  assert.equal(up.body.kind, 'identitytoolkit#SignupNewUserResponse');
  assert.equal(up.body.expiresIn, '3600');
  for (const member of ['idToken', 'refreshToken', 'localId']) assert.equal(typeof up.body[member], 'string');
  assert.match(up.body.refreshToken, /^[A-Za-z0-9_-]+$/);
  assert.equal((await s.request('PUT', `/x.json?auth=${up.body.idToken}`, 1)).status, 200);

  const endpoint = tokenEndpoint(s.base + IDENTITY);
  assert.equal(endpoint, `${s.base}/securetoken.googleapis.com/v1/token?key=k`);
  const refreshed = await s.request('POST', endpoint.slice(s.base.length), refreshBody(up.body.refreshToken), FORM);
  assert.equal(refreshed.status, 200, refreshed.text);
  assert.equal(refreshed.body.user_id, up.body.localId);
  assert.equal(refreshed.body.refresh_token, up.body.refreshToken);
  assert.equal(refreshed.body.token_type, 'Bearer');
  assert.notEqual(refreshed.body.id_token, up.body.idToken);
  assert.equal((await s.request('GET', `/x.json?auth=${refreshed.body.id_token}`)).body, 1);

  // The key is required, and only anonymous sign-up is open.
  const noKey = await s.request('POST', `${IDENTITY}/v1/accounts:signUp`, {});
  assert.equal(noKey.status, 403);
  assert.equal(noKey.body.error.status, 'PERMISSION_DENIED');
  const withEmail = await s.request('POST', `${IDENTITY}/v1/accounts:signUp?key=k`, { email: 'a@b.c', password: 'x' });
  assert.equal(withEmail.status, 400);
  assert.match(withEmail.body.error.message, /^OPERATION_NOT_ALLOWED/);
});

test('password sign-in answers the tokens or the service reason', async (t) => {
  const s = await startServer(t);
  const made = await s.admin('accounts', { email: 'host@example.com', password: 'correct horse battery' });
  await s.admin('accounts', { email: 'off@example.com', password: 'correct horse battery', disabled: true });
  const cases = [
    ['host@example.com', 'correct horse battery', 200, null],
    ['HOST@example.com', 'correct horse battery', 200, null],
    ['host@example.com', 'wrong', 400, 'INVALID_PASSWORD'],
    ['nobody@example.com', 'correct horse battery', 400, 'EMAIL_NOT_FOUND'],
    ['off@example.com', 'correct horse battery', 400, 'USER_DISABLED'],
    ['host@example.com', '', 400, 'MISSING_PASSWORD'],
    ['', 'x', 400, 'INVALID_EMAIL'],
  ];
  for (const [email, password, status, reason] of cases) {
    const res = await s.request('POST', `${IDENTITY}/v1/accounts:signInWithPassword?key=k`, {
      email,
      password,
      returnSecureToken: true,
    });
    assert.equal(res.status, status, `${email} / ${password}`);
    if (reason) {
      assert.deepEqual(res.body.error, {
        code: 400,
        message: reason,
        errors: [{ message: reason, domain: 'global', reason: 'invalid' }],
      });
    } else {
      assert.equal(res.body.localId, made.localId);
      assert.equal(res.body.registered, true);
      assert.equal(typeof res.body.idToken, 'string');
    }
  }
  const again = await s.request('POST', '/__admin/accounts', { email: 'host@example.com', password: 'another one' }, s.adminHeaders);
  assert.deepEqual(again.body, { error: 'EMAIL_EXISTS' });
});

test('refresh refusals, revocation and expiry', async (t) => {
  const s = await startServer(t);
  const endpoint = tokenEndpoint(IDENTITY);
  const refresh = (token) => s.request('POST', endpoint, refreshBody(token), FORM);
  const reason = (res) => [res.status, res.body.error.message, res.body.error.status];

  assert.deepEqual(reason(await refresh('unknown')), [400, 'INVALID_REFRESH_TOKEN', 'INVALID_ARGUMENT']);
  assert.deepEqual(reason(await s.request('POST', endpoint, { raw: 'grant_type=refresh_token' }, FORM)), [
    400,
    'MISSING_REFRESH_TOKEN',
    'INVALID_ARGUMENT',
  ]);

  // Expiry kills the ID tokens only; a refresh gives a working one.
  const a = await s.signUp();
  assert.deepEqual(await s.admin('expire', { uid: a.localId }), { expired: 1 });
  assert.deepEqual((await s.request('GET', `/x.json?auth=${a.idToken}`)).body, { error: 'Auth token is expired' });
  const renewed = await refresh(a.refreshToken);
  assert.equal(renewed.status, 200);
  assert.equal((await s.request('GET', `/x.json?auth=${renewed.body.id_token}`)).status, 200);

  // Revocation kills the refresh token and the ID tokens; a new sign-up works.
  assert.deepEqual(await s.admin('revoke', { uid: a.localId }), { revoked: true });
  assert.deepEqual(reason(await refresh(a.refreshToken)), [400, 'TOKEN_EXPIRED', 'INVALID_ARGUMENT']);
  assert.equal((await s.request('GET', `/x.json?auth=${renewed.body.id_token}`)).status, 401);
  const b = await s.signUp();
  assert.notEqual(b.localId, a.localId);
  assert.equal((await refresh(b.refreshToken)).status, 200);

  // A token this server never issued.
  assert.deepEqual((await s.request('GET', '/x.json?auth=abc.def.ghi')).body, { error: 'Could not parse auth token.' });
});

test('access rules protect owned records and session trees', async (t) => {
  const s = await startServer(t);
  const a = await s.signUp();
  const b = await s.signUp();
  const as = (who) => `auth=${who.idToken}`;
  // [who, method, path, body, status]
  const steps = [
    [a, 'PUT', 'hosts/D1', { owner: a.localId, online: { '.sv': 'timestamp' } }, 200],
    [b, 'GET', 'hosts/D1/owner', undefined, 200],
    [b, 'PUT', 'hosts/D1', { owner: b.localId }, 401],
    [b, 'PUT', 'hosts/D1/online', 1, 401],
    [b, 'DELETE', 'hosts/D1', undefined, 401],
    [b, 'PATCH', 'hosts', { 'D1/owner': b.localId }, 401],
    [b, 'PUT', 'hosts', null, 401],
    [b, 'PUT', 'hosts/D2', { owner: a.localId }, 401],
    [b, 'PUT', 'hosts/D2', { owner: b.localId }, 200],
    [a, 'PUT', 'hosts/D1/caps/tok', true, 200],
    [a, 'PUT', 'hosts/D1/online', 2, 200],
    [b, 'PUT', 'sessions/D1/s1/viewer', { createdAt: 1 }, 200],
    [b, 'POST', 'sessions/D1/s1/toHost', { t: 'offer' }, 200],
    [b, 'GET', 'sessions/D1/s1', undefined, 200],
    [b, 'GET', 'sessions/D1', undefined, 401],
    [b, 'DELETE', 'sessions/D1', undefined, 401],
    [a, 'GET', 'sessions/D1', undefined, 200],
    [a, 'DELETE', 'sessions/D1', undefined, 200],
    [a, 'PUT', 'shares/C1', { owner: a.localId, until: 0 }, 200],
    [b, 'PUT', 'shares/C1/until', 5, 401],
    [b, 'GET', 'shareSessions/C1', undefined, 401],
    [b, 'PUT', 'shareSessions/C1/s1/gone', true, 200],
    [a, 'DELETE', 'shareSessions/C1', undefined, 200],
    [b, 'PUT', 'history/D1/x', { start: 1 }, 200],
    [null, 'GET', 'history/D1', undefined, 401],
    [null, 'PUT', 'history/D1/y', 1, 401],
  ];
  for (const [who, method, path, body, status] of steps) {
    const res = await s.request(method, `/${path}.json${who ? `?${as(who)}` : ''}`, body);
    const label = `${who === a ? 'a' : who === b ? 'b' : 'nobody'} ${method} ${path}`;
    assert.equal(res.status, status, `${label}: ${res.text}`);
    if (status === 401) assert.deepEqual(res.body, { error: 'Permission denied' }, label);
  }
  const tree = await s.admin('tree');
  assert.equal(tree.hosts.D1.owner, a.localId);
  assert.equal(tree.hosts.D1.online, 2);
  assert.equal(tree.sessions, undefined);
});

test('sign-in calls are routed exactly: an optional prefix segment, then /v1/<call>', async (t) => {
  const s = await startServer(t);
  const cases = [
    ['/v1/accounts:signUp', 200],
    [`${IDENTITY}/v1/accounts:signUp`, 200],
    ['/anything/v1/accounts:signUp', 200],
    [`${IDENTITY}//v1/accounts:signUp`, 404],
    ['//v1/accounts:signUp', 404],
    ['/a/b/v1/accounts:signUp', 404],
    [`${IDENTITY}/v1/accounts:signUp/`, 404],
    [`${IDENTITY}/v1/accounts:signUpNow`, 404],
    [`${IDENTITY}/x/v1/accounts:signUp`, 404],
    ['/securetoken.googleapis.com/v1/token', 400],
    ['/securetoken.googleapis.com//v1/token', 404],
    ['//securetoken.googleapis.com/v1/token', 404],
  ];
  for (const [path, status] of cases) {
    const res = await s.request('POST', `${path}?key=k`, { returnSecureToken: true });
    assert.equal(res.status, status, `${path}: ${res.text}`);
  }
});

test('an API key outside the accepted ones is refused with the services\' 400 body', async (t) => {
  const s = await startServer(t, { apiKeys: ['good-key'] });
  const signUp = (key) => s.request('POST', `${IDENTITY}/v1/accounts:signUp?key=${key}`, { returnSecureToken: true });
  const refresh = (key, token) =>
    s.request('POST', `/securetoken.googleapis.com/v1/token?key=${key}`, refreshBody(token), FORM);
  const account = await signUp('good-key');
  assert.equal(account.status, 200);
  for (const [label, res, service] of [
    ['sign-up', await signUp('other-key'), 'identitytoolkit.googleapis.com'],
    ['refresh', await refresh('other-key', account.body.refreshToken), 'securetoken.googleapis.com'],
  ]) {
    assert.equal(res.status, 400, label);
    assert.equal(res.body.error.code, 400, label);
    assert.equal(res.body.error.message, 'API key not valid. Please pass a valid API key.', label);
    assert.equal(res.body.error.status, 'INVALID_ARGUMENT', label);
    assert.equal(res.body.error.details[0].reason, 'API_KEY_INVALID', label);
    assert.equal(res.body.error.details[0].metadata.service, service, label);
  }
  assert.equal((await refresh('good-key', account.body.refreshToken)).status, 200);
  // The setting can be changed while running; null accepts any key again.
  assert.deepEqual((await s.admin('config', { apiKeys: ['other-key'] })).apiKeys, ['other-key']);
  assert.equal((await signUp('other-key')).status, 200);
  assert.equal((await signUp('good-key')).status, 400);
  await s.admin('config', { apiKeys: null });
  assert.equal((await signUp('any')).status, 200);
  await s.admin('reset', {});
  assert.equal((await signUp('any')).status, 400);  // back to the keys it was started with
});
