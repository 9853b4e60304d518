'use strict';
// The viewer page served by the server itself, and the rules that tie a session's viewer record to
// the account that writes it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { startServer } = require('../test-support');

function get(port, target, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => {
        text += c;
      });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end();
  });
}

function pageFolder(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'viewer-files-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const dir = path.join(root, 'viewer');
  fs.mkdirSync(path.join(dir, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'index.html'), '<!doctype html><title>viewer</title>');
  fs.writeFileSync(path.join(dir, 'session.mjs'), 'export const x = 1;');
  fs.writeFileSync(path.join(dir, '.hidden.js'), 'secret');
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'not a page file');
  fs.writeFileSync(path.join(dir, 'sub', 'inner.js'), 'inner');
  fs.writeFileSync(path.join(root, 'outside.js'), 'outside');
  fs.symlinkSync(path.join(root, 'outside.js'), path.join(dir, 'link.js'));
  return dir;
}

test('the viewer page is served read-only from its folder and nothing else is', async (t) => {
  const s = await startServer(t, { viewerDir: pageFolder(t) });
  const page = await get(s.port, '/viewer/');
  assert.equal(page.status, 200);
  assert.equal(page.text, '<!doctype html><title>viewer</title>');
  assert.match(page.headers['content-type'], /^text\/html/);
  assert.equal(page.headers['x-content-type-options'], 'nosniff');
  assert.match(page.headers['content-security-policy'], /connect-src 'self'/);
  assert.equal(page.headers['access-control-allow-origin'], undefined);
  const module = await get(s.port, '/viewer/session.mjs');
  assert.equal(module.status, 200);
  assert.match(module.headers['content-type'], /^text\/javascript/);
  assert.equal((await get(s.port, '/viewer/index.html', 'HEAD')).status, 200);

  const moved = await get(s.port, '/viewer');
  assert.equal(moved.status, 308);
  assert.equal(moved.headers.location, '/viewer/');

  const refused = [
    ['/viewer/../server.js', 404],
    ['/viewer/%2e%2e/server.js', 404],
    ['/viewer/..%2fserver.js', 404],
    ['/viewer/%2e%2e%2foutside.js', 404],
    ['/viewer/.hidden.js', 404],
    ['/viewer/notes.txt', 404],
    ['/viewer/sub/', 404],
    ['/viewer/sub/inner.js', 404],
    ['/viewer/sub', 404],
    ['/viewer/link.js', 404],
    ['/viewer/missing.js', 404],
    ['/viewer//index.html', 404],
  ];
  for (const [target, status] of refused) {
    const res = await get(s.port, target);
    assert.equal(res.status, status, target);
    assert.doesNotMatch(res.text, /secret|inner|outside|LocalDb/, target);
  }
  for (const method of ['POST', 'PUT', 'DELETE']) assert.equal((await get(s.port, '/viewer/', method)).status, 405, method);
});

test('the repository folder holds the viewer page', async (t) => {
  const s = await startServer(t);
  const page = await get(s.port, '/viewer/');
  assert.equal(page.status, 200);
  assert.match(page.text, /<form id="join"/);
  assert.equal((await get(s.port, '/viewer/session.mjs')).status, 200);
  assert.equal((await get(s.port, '/viewer/test/session.test.mjs')).status, 404);
});

test("a viewer record states only its writer's provider and e-mail", async (t) => {
  const s = await startServer(t);
  const anon = await s.signUp();
  const ann = await s.admin('accounts', { email: 'ann@example.com', provider: 'google.com' });
  const bob = await s.admin('accounts', { email: 'bob@example.com', provider: 'google.com' });
  const pat = await s.admin('accounts', { email: 'pat@example.com', password: 'pat-password' });
  const patSignIn = await s.request('POST', '/v1/accounts:signInWithPassword?key=k', {
    email: 'pat@example.com',
    password: 'pat-password',
  });
  assert.equal(patSignIn.status, 200);
  assert.equal(pat.email, 'pat@example.com');
  // Ann's account is linked to the computer 123456789; 987654321 has no link.
  await s.admin('set', { path: 'links/123456789', value: { email: 'ann@example.com', token: 'link-token' } });
  const token = { anon: anon.idToken, ann: ann.idToken, bob: bob.idToken, pat: patSignIn.body.idToken };
  const cases = [
    ['anon', 'shareSessions/012345678', { provider: 'anonymous', createdAt: 1 }, 200],
    ['anon', 'shareSessions/012345678', { createdAt: 1 }, 200],
    ['anon', 'shareSessions/012345678', { provider: 'google.com' }, 401],
    ['anon', 'shareSessions/012345678', { provider: 'anonymous', email: 'ann@example.com' }, 401],
    ['anon', 'sessions/123456789', { provider: 'google.com', email: 'ann@example.com' }, 401],
    ['pat', 'sessions/123456789', { provider: 'password', email: 'pat@example.com' }, 200],
    ['pat', 'sessions/123456789', { provider: 'google.com', email: 'pat@example.com' }, 401],
    ['ann', 'sessions/123456789', { provider: 'google.com', email: 'ann@example.com' }, 200],
    ['ann', 'sessions/123456789', { provider: 'google.com', email: 'ANN@example.com' }, 200],
    ['ann', 'sessions/123456789', { provider: 'google.com' }, 200],
    ['ann', 'sessions/123456789', { provider: 'google.com', email: 'bob@example.com' }, 401],
    ['bob', 'sessions/123456789', { provider: 'google.com', email: 'bob@example.com' }, 401],
    ['ann', 'sessions/987654321', { provider: 'google.com', email: 'ann@example.com' }, 401],
    ['ann', 'shareSessions/012345678', { provider: 'google.com', email: 'ann@example.com' }, 200],
    ['ann', 'sessions/987654321', { provider: 'anonymous' }, 401],
  ];
  for (const [who, tree, viewer, status] of cases) {
    const label = `${who} ${tree} ${JSON.stringify(viewer)}`;
    const posted = await s.request('POST', `/${tree}.json?auth=${token[who]}`, { viewer });
    assert.equal(posted.status, status, `${label}: ${posted.text}`);
    const put = await s.request('PUT', `/${tree}/by-${who}/viewer.json?auth=${token[who]}`, viewer);
    assert.equal(put.status, status, `PUT ${label}`);
  }
  // Another account cannot rewrite a record, nor does a patch from above get past the rule.
  const mine = (await s.request('POST', `/shareSessions/012345678.json?auth=${anon.idToken}`, { viewer: { provider: 'anonymous' } })).body.name;
  const over = await s.request('PUT', `/shareSessions/012345678/${mine}/viewer/provider.json?auth=${anon.idToken}`, 'google.com');
  assert.equal(over.status, 401);
  const patched = await s.request('PATCH', `/shareSessions/012345678.json?auth=${anon.idToken}`, {
    [`${mine}/viewer`]: { provider: 'google.com' },
  });
  assert.equal(patched.status, 401);
  // What the viewer writes besides the record stays open, and so does removing it.
  assert.equal((await s.request('POST', `/shareSessions/012345678/${mine}/toHost.json?auth=${anon.idToken}`, { t: 'answer' })).status, 200);
  assert.equal((await s.request('PUT', `/shareSessions/012345678/${mine}/gone.json?auth=${anon.idToken}`, true)).status, 200);
  assert.equal((await s.request('DELETE', `/shareSessions/012345678/${mine}.json?auth=${anon.idToken}`)).status, 200);
  // The Google user's token says so.
  const claims = JSON.parse(Buffer.from(ann.idToken.split('.')[1], 'base64url').toString());
  assert.equal(claims.firebase.sign_in_provider, 'google.com');
  assert.equal(claims.email, 'ann@example.com');
  // A Google account has no password to sign in with.
  const noPassword = await s.request('POST', '/v1/accounts:signInWithPassword?key=k', { email: 'ann@example.com', password: 'x' });
  assert.equal(noPassword.status, 400);
});
