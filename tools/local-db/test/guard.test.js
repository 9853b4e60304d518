'use strict';
// Who may talk to the server: this machine only, and the admin API only with the run's token.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { startServer } = require('../test-support');

// One raw request with a Host header of our choosing (fetch does not let a caller set it).
function raw(port, { method = 'GET', path, host, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers: { ...headers, Host: host } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        text += chunk;
      });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A token of the same length as `token` that differs from it in its last character.
function sameLength(token) {
  return token.slice(0, -1) + (token.endsWith('A') ? 'B' : 'A');
}

test('only requests for this machine by name are answered', async (t) => {
  const s = await startServer(t);
  const here = `127.0.0.1:${s.port}`;
  const cases = [
    [here, 401],
    [`localhost:${s.port}`, 401],
    [`LOCALHOST`, 401],
    [`[::1]:${s.port}`, 401],
    [`evil.example:${s.port}`, 403],
    ['127.0.0.1.evil.example', 403],
    ['localhost.', 403],
    ['127.0.0.2', 403],
  ];
  for (const [host, status] of cases) {
    for (const path of ['/x.json', '/__admin/state', '/v1/accounts:signUp?key=k']) {
      const method = path.startsWith('/v1/') ? 'POST' : 'GET';
      const res = await raw(s.port, { method, path, host, headers: path.startsWith('/__admin/') ? s.adminHeaders : {} });
      const expected = status === 403 ? 403 : { '/x.json': 401, '/__admin/state': 200, '/v1/accounts:signUp?key=k': 200 }[path];
      assert.equal(res.status, expected, `${host} ${path}: ${res.text}`);
    }
  }
});

test('the admin API needs the run token and offers nothing to web pages', async (t) => {
  const s = await startServer(t);
  const host = `127.0.0.1:${s.port}`;
  const cases = [
    ['no token', {}, 401],
    ['another token', { Authorization: 'Bearer not-the-token' }, 401],
    // Of the same length, so that only a comparison of every byte refuses it.
    ['another token of the same length', { Authorization: `Bearer ${sameLength(s.db.adminToken)}` }, 401],
    ['the token without its scheme', { Authorization: s.db.adminToken }, 401],
    ['the token', s.adminHeaders, 200],
  ];
  for (const [label, headers, status] of cases) {
    const res = await raw(s.port, { method: 'POST', path: '/__admin/reset', host, headers: { ...headers, Origin: 'https://page.example' } });
    assert.equal(res.status, status, label);
    assert.equal(res.headers['access-control-allow-origin'], undefined, label);
  }
  // A page's preflight is refused and grants nothing.
  const preflight = await raw(s.port, {
    method: 'OPTIONS',
    path: '/__admin/set',
    host,
    headers: { Origin: 'https://page.example', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'authorization' },
  });
  assert.equal(preflight.status, 401);
  assert.equal(preflight.headers['access-control-allow-origin'], undefined);
  assert.equal(preflight.headers['access-control-allow-headers'], undefined);
  // The database and sign-in calls answer only this server's own pages (the viewer page is one).
  for (const [method, path] of [['OPTIONS', '/x.json'], ['GET', '/x.json'], ['POST', '/v1/accounts:signUp?key=k']]) {
    const other = await raw(s.port, { method, path, host, headers: { Origin: 'https://page.example' } });
    assert.equal(other.status, 403, `${method} ${path}`);
    assert.equal(other.headers['access-control-allow-origin'], undefined);
  }
  const own = await raw(s.port, { method: 'POST', path: '/v1/accounts:signUp?key=k', host, headers: { Origin: `http://${host}` } });
  assert.equal(own.status, 200, own.text);
  assert.equal(own.headers['access-control-allow-origin'], undefined);
  // Tokens differ from run to run.
  const other = await startServer(t);
  assert.notEqual(other.db.adminToken, s.db.adminToken);
  assert.match(s.db.adminToken, /^[A-Za-z0-9_-]{32}$/);
});
