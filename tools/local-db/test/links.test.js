'use strict';
// The records that link a host to an account: the open request belongs to the host's owner, a
// link is created only with that request's token by the account it names, and a standing link is
// changed by nobody and removed only by the owner.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, openStream } = require('../test-support');

test('link requests and links are refused to every account but the ones the rules name', async (t) => {
  const s = await startServer(t);
  const host = await s.signUp();
  const stranger = await s.signUp();
  const ada = await s.admin('accounts', { email: 'ada.l@example.com', provider: 'google.com' });
  const eve = await s.admin('accounts', { email: 'eve@example.com', provider: 'google.com' });
  const as = (who) => (method, target, body) => s.request(method, `/${target}.json?auth=${who.idToken}`, body);
  assert.equal((await as(host)('PUT', 'hosts/D1', { owner: host.localId })).status, 200);
  const now = Date.now();
  const request = { token: 'T'.repeat(32), until: now + 300000 };
  assert.equal((await as(host)('PUT', 'linkRequests/D1', request)).status, 200);
  const link = { at: { '.sv': 'timestamp' }, email: 'ada.l@example.com', token: request.token };

  const cases = [
    // [what, who, method, target, body, status]
    ['a stranger reads the request', stranger, 'GET', 'linkRequests/D1', undefined, 401],
    ['a stranger reads its token', stranger, 'GET', 'linkRequests/D1/token', undefined, 401],
    ['a stranger reads all requests', stranger, 'GET', 'linkRequests', undefined, 401],
    ['a stranger reads the whole database', stranger, 'GET', '', undefined, 401],
    ['a stranger replaces the request', stranger, 'PUT', 'linkRequests/D1', { token: 'mine', until: now + 300000 }, 401],
    ['a stranger removes the request', stranger, 'DELETE', 'linkRequests/D1', undefined, 401],
    ['a stranger opens a request for a host without owner', stranger, 'PUT', 'linkRequests/D2', request, 401],
    ['a stranger links without the token', stranger, 'PUT', 'links/D1', { email: 'x@example.com', token: 'guess' }, 401],
    ['a stranger links with the token', stranger, 'PUT', 'links/D1', link, 401],
    ['another Google account links with the token and an e-mail not its own', eve, 'PUT', 'links/D1', link, 401],
    ['the account links with another token', ada, 'PUT', 'links/D1', { ...link, token: 'U'.repeat(32) }, 401],
    ['the account links with the token through the whole tree', ada, 'PATCH', '', { 'links/D1': link, 'linkRequests/D1': null }, 401],
    ['the account links with the token', ada, 'PUT', 'links/D1', link, 200],
    ['the account reads the link back', ada, 'GET', 'links/D1', undefined, 401],
    ['a stranger reads the link', stranger, 'GET', 'links/D1', undefined, 401],
    ['a stranger changes the linked e-mail', stranger, 'PATCH', 'links/D1', { email: 'x@example.com' }, 401],
    ['a stranger removes the link', stranger, 'DELETE', 'links/D1', undefined, 401],
    ['the owner reads the request', host, 'GET', 'linkRequests/D1', undefined, 200],
    ['the owner reads the link', host, 'GET', 'links/D1/email', undefined, 200],
    ['the owner removes the link', host, 'DELETE', 'links/D1', undefined, 200],
    ['the owner removes the request', host, 'DELETE', 'linkRequests/D1', undefined, 200],
    ['the account links after the request is withdrawn', ada, 'PUT', 'links/D1', link, 401],
    ['the owner opens a request that has run out', host, 'PUT', 'linkRequests/D1', { ...request, until: now - 1 }, 200],
    ['the account links with the token of a request that has run out', ada, 'PUT', 'links/D1', link, 401],
  ];
  for (const [what, who, method, target, body, status] of cases) {
    const res = await as(who)(method, target, body);
    assert.equal(res.status, status, `${what}: ${res.text}`);
    if (status === 401) assert.deepEqual(res.body, { error: 'Permission denied' }, what);
  }
  assert.equal((await s.admin('tree?path=linkRequests/D1/token')), request.token);
  assert.equal((await s.admin('tree?path=links/D1')), null);

  // Streams hold to the same rules.
  const refused = await openStream(s.base, `/linkRequests/D1.json?auth=${stranger.idToken}`);
  assert.deepEqual(refused, { status: 401, body: { error: 'Permission denied' } });
  const own = await openStream(s.base, `/linkRequests/D1.json?auth=${host.idToken}`);
  t.after(() => own.close());
  assert.equal((await own.next()).data.data.token, request.token);
});

test('a standing link is changed by nobody and removed only by the host\'s owner, whatever the path', async (t) => {
  const s = await startServer(t);
  const host = await s.signUp();
  const ada = await s.admin('accounts', { email: 'ada.l@example.com', provider: 'google.com' });
  const eve = await s.admin('accounts', { email: 'eve@example.com', provider: 'google.com' });
  const as = (who) => (method, target, body) => s.request(method, `/${target}.json?auth=${who.idToken}`, body);
  assert.equal((await as(host)('PUT', 'hosts/D1', { owner: host.localId })).status, 200);
  // The request stays open throughout: its token proves nothing about a link that already stands.
  const request = { token: 'T'.repeat(32), until: Date.now() + 300000 };
  assert.equal((await as(host)('PUT', 'linkRequests/D1', request)).status, 200);
  const link = { at: { '.sv': 'timestamp' }, email: 'ada.l@example.com', token: request.token };
  assert.equal((await as(ada)('PUT', 'links/D1', link)).status, 200);
  const stored = await s.admin('tree?path=links/D1');
  const whole = await s.admin('tree');
  const eves = { ...stored, email: 'eve@example.com' };

  const refused = [
    // [what, who, method, target, body]
    ['another account patches only the e-mail', eve, 'PATCH', 'links/D1', { email: 'eve@example.com' }],
    ['another account patches the e-mail with the token', eve, 'PATCH', 'links/D1', { email: 'eve@example.com', token: request.token }],
    ['another account puts the e-mail field', eve, 'PUT', 'links/D1/email', 'eve@example.com'],
    ['another account puts a whole record of its own with the token', eve, 'PUT', 'links/D1', { ...link, email: 'eve@example.com' }],
    ['another account patches the e-mail from the parent', eve, 'PATCH', 'links', { 'D1/email': 'eve@example.com' }],
    ['another account puts the record from the parent', eve, 'PUT', 'links', { D1: eves }],
    ['another account patches the e-mail from the root', eve, 'PATCH', '', { 'links/D1/email': 'eve@example.com' }],
    ['another account puts the whole database', eve, 'PUT', '', { ...whole, links: { D1: eves } }],
    ['another account removes a field', eve, 'DELETE', 'links/D1/at', undefined],
    ['the linked account changes its record', ada, 'PATCH', 'links/D1', { at: 1 }],
    ['the linked account writes its record anew', ada, 'PUT', 'links/D1', link],
    ['the owner changes the e-mail', host, 'PATCH', 'links/D1', { email: 'eve@example.com' }],
    ['the owner removes a field', host, 'DELETE', 'links/D1/token', undefined],
    ['another account removes the link', eve, 'DELETE', 'links/D1', undefined],
    ['another account removes the link from the root', eve, 'PATCH', '', { 'links/D1': null }],
  ];
  for (const [what, who, method, target, body] of refused) {
    const res = await as(who)(method, target, body);
    assert.equal(res.status, 401, `${what}: ${res.text}`);
    assert.deepEqual(await s.admin('tree?path=links/D1'), stored, what);
  }

  // The owner removes the link through any path; the request's token then links again.
  for (const [method, target, body] of [
    ['DELETE', 'links/D1', undefined],
    ['PATCH', 'links', { D1: null }],
    ['PATCH', '', { 'links/D1': null }],
  ]) {
    const res = await as(host)(method, target, body);
    assert.equal(res.status, 200, `the owner removes the link by ${method} /${target}: ${res.text}`);
    assert.equal(await s.admin('tree?path=links/D1'), null);
    assert.equal((await as(ada)('PUT', 'links/D1', link)).status, 200);
  }
  // A link is created only with both proofs in the written value.
  assert.equal((await as(host)('DELETE', 'links/D1')).status, 200);
  assert.equal((await as(ada)('PATCH', 'links/D1', { email: 'ada.l@example.com' })).status, 401);
  assert.equal((await as(ada)('PUT', 'links/D1/token', request.token)).status, 401);
  assert.equal(await s.admin('tree?path=links/D1'), null);
});
