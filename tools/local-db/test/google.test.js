'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startServer } = require('../test-support');

const CLIENT = { id: '123456789-abcdefghijkl.apps.googleusercontent.com', secret: 'GOCSPX-secret_123' };
const REDIRECT = 'http://127.0.0.1:54321';
const IDP = '/identitytoolkit.googleapis.com/v1/accounts:signInWithIdp?key=k';
const FORM = { 'Content-Type': 'application/x-www-form-urlencoded' };

function pkce() {
  const verifier = crypto.randomBytes(48).toString('base64url');
  return { verifier, challenge: crypto.createHash('sha256').update(verifier).digest('base64url') };
}

function authorizeQuery(challenge, overrides = {}) {
  const items = {
    client_id: CLIENT.id,
    redirect_uri: REDIRECT,
    response_type: 'code',
    scope: 'openid email profile',
    code_challenge: challenge,
    code_challenge_method: 'S256',
    state: 'st-1',
    prompt: 'select_account',
    ...overrides,
  };
  return new URLSearchParams(Object.entries(items).filter(([, v]) => v !== null)).toString();
}

async function authorize(s, query) {
  const res = await fetch(`${s.base}/o/oauth2/v2/auth?${query}`, { redirect: 'manual' });
  return { status: res.status, location: res.headers.get('location') };
}

function tokenForm(code, verifier, overrides = {}) {
  const items = {
    code,
    client_id: CLIENT.id,
    client_secret: CLIENT.secret,
    redirect_uri: REDIRECT,
    grant_type: 'authorization_code',
    code_verifier: verifier,
    ...overrides,
  };
  return { raw: new URLSearchParams(items).toString() };
}

async function googleSetUp(t) {
  const s = await startServer(t);
  await s.admin('google-client', CLIENT);
  await s.admin('google-account', { email: 'ada.l@example.com', name: 'Ada' });
  return s;
}

test('authorization checks the client, a loopback redirect and the S256 challenge', async (t) => {
  const s = await googleSetUp(t);
  const { challenge } = pkce();
  const refused = [
    { client_id: 'unknown.apps.googleusercontent.com' },
    { redirect_uri: 'http://example.com:54321' },
    { redirect_uri: 'http://localhost:54321' },
    { code_challenge_method: 'plain' },
    { code_challenge: null },
    { response_type: 'token' },
  ];
  for (const overrides of refused) {
    assert.equal((await authorize(s, authorizeQuery(challenge, overrides))).status, 400, JSON.stringify(overrides));
  }
  const good = await authorize(s, authorizeQuery(challenge));
  assert.equal(good.status, 302);
  const back = new URL(good.location);
  assert.equal(`${back.origin}${back.pathname}`, `${REDIRECT}/`);
  assert.equal(back.searchParams.get('state'), 'st-1');
  assert.match(back.searchParams.get('code'), /^4\//);

  await s.admin('google-consent', { consent: 'deny' });
  const denied = new URL((await authorize(s, authorizeQuery(challenge))).location);
  assert.equal(denied.searchParams.get('error'), 'access_denied');
  assert.equal(denied.searchParams.get('code'), null);
  assert.equal(denied.searchParams.get('state'), 'st-1');
  // The consent after a denial allows again.
  assert.ok(new URL((await authorize(s, authorizeQuery(challenge))).location).searchParams.get('code'));
});

test('the code is exchanged once, with the client, the same redirect and the verifier', async (t) => {
  const s = await googleSetUp(t);
  const codeFor = async (challenge) => new URL((await authorize(s, authorizeQuery(challenge))).location).searchParams.get('code');
  const { verifier, challenge } = pkce();

  const cases = [
    [{ code_verifier: pkce().verifier }, 400, 'invalid_grant'],
    [{ redirect_uri: 'http://127.0.0.1:1' }, 400, 'redirect_uri_mismatch'],
    [{ client_secret: 'wrong' }, 401, 'invalid_client'],
  ];
  for (const [overrides, status, error] of cases) {
    const code = await codeFor(challenge);
    const res = await s.request('POST', '/token', tokenForm(code, verifier, overrides), FORM);
    assert.equal(res.status, status, JSON.stringify(overrides));
    assert.equal(res.body.error, error);
  }

  const code = await codeFor(challenge);
  const good = await s.request('POST', '/token', tokenForm(code, verifier), FORM);
  assert.equal(good.status, 200);
  assert.equal(typeof good.body.id_token, 'string');
  assert.equal(typeof good.body.access_token, 'string');
  const again = await s.request('POST', '/token', tokenForm(code, verifier), FORM);
  assert.equal(again.status, 400);
  assert.equal(again.body.error, 'invalid_grant');

  // Google's tokens sign in to the Identity Toolkit; its refresh token then works as any other.
  for (const postBody of [`id_token=${good.body.id_token}&providerId=google.com`, `access_token=${good.body.access_token}&providerId=google.com`]) {
    const res = await s.request('POST', IDP, { postBody, requestUri: 'http://localhost', returnSecureToken: true, returnIdpCredential: true });
    assert.equal(res.status, 200);
    assert.equal(res.body.email, 'ada.l@example.com');
    assert.equal(res.body.emailVerified, true);
    assert.equal(res.body.providerId, 'google.com');
    assert.equal(res.body.displayName, 'Ada');
    assert.equal(typeof res.body.expiresIn, 'string');
    const raw = JSON.parse(res.body.rawUserInfo);
    assert.equal(res.body.federatedId, `https://accounts.google.com/${raw.sub}`);
    const refreshed = await s.request(
      'POST',
      '/securetoken.googleapis.com/v1/token?key=k',
      { raw: `grant_type=refresh_token&refresh_token=${encodeURIComponent(res.body.refreshToken)}` },
      FORM,
    );
    assert.equal(refreshed.status, 200);
    assert.equal(refreshed.body.user_id, res.body.localId);
    assert.equal((await s.request('PUT', `/userLinks/ada,l@example,com/D1.json?auth=${res.body.idToken}`, true)).status, 200);
  }

  const refused = await s.request('POST', IDP, { postBody: 'id_token=forged&providerId=google.com', returnSecureToken: true });
  assert.equal(refused.status, 400);
  assert.match(refused.body.error.message, /^INVALID_IDP_RESPONSE/);
});

test('an unconfirmed Google address signs in without emailVerified', async (t) => {
  const s = await googleSetUp(t);
  await s.admin('google-account', { email: 'bob@example.com', emailVerified: false });
  const { verifier, challenge } = pkce();
  const code = new URL((await authorize(s, authorizeQuery(challenge))).location).searchParams.get('code');
  const tokens = (await s.request('POST', '/token', tokenForm(code, verifier), FORM)).body;
  const res = await s.request('POST', IDP, { postBody: `id_token=${tokens.id_token}&providerId=google.com`, returnSecureToken: true });
  assert.equal(res.status, 200);
  assert.equal(res.body.email, 'bob@example.com');
  assert.equal(res.body.emailVerified, false);
});
