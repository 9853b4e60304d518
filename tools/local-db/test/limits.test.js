'use strict';
// What one signed-in account may send: values nested too deeply, keys named like JavaScript's
// own members, and more data than the server keeps. None of it may leave the server down, a path
// unreadable, or a success answered for a change not made.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startServer, openStream } = require('../test-support');

const TOO_DEEP = 'Invalid data; the data would be nested more than 32 levels deep.';
const TOO_LARGE = 'Data to write exceeds the maximum size that can be modified with a single request.';

// A JSON text of `levels` nested objects around the leaf 1 ({"a":{"a":...1}}).
function nested(levels, key = 'a') {
  return `{"${key}":`.repeat(levels) + '1' + '}'.repeat(levels);
}

// A path of `levels` keys.
function deepPath(levels) {
  return Array.from({ length: levels }, (_, i) => `k${i}`).join('/');
}

for (const kept of ['in memory', 'with a state file']) {
  test(`a value deeper than 32 levels is refused before it is stored (${kept})`, async (t) => {
    let stateFile = null;
    if (kept !== 'in memory') {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'local-db-limits-'));
      t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
      stateFile = path.join(dir, 'db.json');
    }
    const s = await startServer(t, { stateFile });
    const { idToken } = await s.signUp();
    const at = (target) => `/${target}.json?auth=${idToken}`;
    const cases = [
      // [what, method, target, body, status]
      ['32 levels at the root', 'PUT', 'a', { raw: nested(31) }, 200],
      ['33 levels at the root', 'PUT', 'b', { raw: nested(32) }, 400],
      ['a few thousand levels', 'PUT', 'b', { raw: nested(5000) }, 400],
      ['a million nested lists', 'PUT', 'b', { raw: '['.repeat(1e6) + ']'.repeat(1e6) }, 400],
      ['a deep path and a shallow value', 'PUT', deepPath(30), { raw: nested(3) }, 400],
      ['a deep path and a value that fits', 'PUT', deepPath(30), { raw: nested(2) }, 200],
      ['a value on a path of 33 keys', 'PUT', deepPath(33), 1, 400],
      ['a push below a path of 32 keys', 'POST', deepPath(32), 1, 400],
      ['a server timestamp one level too deep', 'PUT', deepPath(32), { raw: '{"t":{".sv":"timestamp"}}' }, 400],
      ['an update member too deep', 'PATCH', deepPath(20), { raw: `{"x/y":${nested(11)}}` }, 400],
      ['an update member that fits', 'PATCH', deepPath(20), { raw: `{"x/y":${nested(10)}}` }, 200],
      ['removing below the limit', 'DELETE', deepPath(40), undefined, 200],
    ];
    for (const [what, method, target, body, status] of cases) {
      const res = await s.request(method, at(target), body);
      assert.equal(res.status, status, `${what}: ${res.text.slice(0, 200)}`);
      if (status === 400) assert.deepEqual(res.body, { error: TOO_DEEP }, what);
    }

    // Nothing refused was stored, and every path still answers: the root, the refused ones and
    // their ancestors, a stream on the root, and the request log.
    assert.equal((await s.request('GET', at('b'))).body, null);
    assert.equal((await s.request('GET', at(deepPath(31)))).body, null);
    assert.deepEqual(Object.keys((await s.request('GET', at(''))).body).sort(), ['a', 'k0']);
    assert.equal((await s.request('GET', at(`a/${'a/'.repeat(30)}a`))).body, 1);
    assert.deepEqual((await s.request('GET', at(`${deepPath(20)}/x`))).body, { y: JSON.parse(nested(10)) });
    const stream = await openStream(s.base, at(''));
    t.after(() => stream.close());
    assert.equal(stream.status, 200);
    assert.deepEqual(Object.keys((await stream.next()).data.data).sort(), ['a', 'k0']);
    const log = await s.admin('requests');
    assert.deepEqual(log.slice(1, 1 + cases.length).map((e) => e.status), cases.map((c) => c[4]));
    if (stateFile) assert.deepEqual(Object.keys(JSON.parse(fs.readFileSync(stateFile, 'utf8')).roots['']).sort(), ['a', 'k0']);

    // The admin API holds to the same limit.
    const admin = await s.request('POST', '/__admin/set', { raw: `{"path":"c","value":${nested(33)}}` }, s.adminHeaders);
    assert.equal(admin.status, 400);
    assert.equal((await s.request('GET', at('c'))).body, null);
  });
}

test('keys named __proto__ are stored and read back like any other', async (t) => {
  const s = await startServer(t);
  const { idToken } = await s.signUp();
  const at = (target, query = '') => `/${target}.json?auth=${idToken}${query}`;
  const stream = await openStream(s.base, at('x'));
  t.after(() => stream.close());
  assert.deepEqual((await stream.next()).data, { path: '/', data: null });

  const cases = [
    // [what, method, target, body, answer, then at x]
    ['a node of that name', 'PUT', 'x/__proto__', { raw: '{"a":1}' }, '{"a":1}', '{"__proto__":{"a":1}}'],
    ['a member of that name', 'PUT', 'x', { raw: '{"k":1,"__proto__":{"b":2}}' }, '{"k":1,"__proto__":{"b":2}}', '{"k":1,"__proto__":{"b":2}}'],
    ['an update member', 'PATCH', 'x', { raw: '{"__proto__/c":3}' }, '{"__proto__/c":3}', '{"k":1,"__proto__":{"b":2,"c":3}}'],
    ['a list inside it', 'PUT', 'x/__proto__/b', { raw: '["p","q"]' }, '["p","q"]', '{"k":1,"__proto__":{"b":["p","q"],"c":3}}'],
  ];
  for (const [what, method, target, body, answer, then] of cases) {
    const res = await s.request(method, at(target), body);
    assert.equal(res.status, 200, `${what}: ${res.text}`);
    assert.deepEqual(res.body, JSON.parse(answer), what);
    assert.deepEqual((await s.request('GET', at('x'))).body, JSON.parse(then), what);
    assert.deepEqual((await stream.next()).event, method === 'PATCH' ? 'patch' : 'put', what);
  }
  assert.deepEqual((await s.request('GET', at('x', '&shallow=true'))).body, JSON.parse('{"k":true,"__proto__":true}'));
  assert.equal((await s.request('GET', at('x/__proto__/c'))).body, 3);
  assert.equal((await s.request('DELETE', at('x/__proto__'))).status, 200);
  assert.deepEqual((await s.request('GET', at('x'))).body, { k: 1 });
  // Nothing reached the prototype of plain objects.
  assert.equal({}.a, undefined);
  assert.equal({}.b, undefined);
});

test('the data one server keeps is bounded; beyond it a write is refused and not made', async (t) => {
  const s = await startServer(t, { maxDataBytes: 4000 });
  const { idToken } = await s.signUp();
  const at = (target) => `/${target}.json?auth=${idToken}`;
  const text = (bytes) => 'x'.repeat(bytes);

  // Ten writes at once, each a quarter of the bound: only what fits is taken.
  const answers = await Promise.all(Array.from({ length: 10 }, (_, i) => s.request('PUT', at(`p/${i}`), text(1000))));
  const taken = answers.filter((r) => r.status === 200).length;
  assert.equal(taken, 3);
  for (const refused of answers.filter((r) => r.status !== 200)) assert.deepEqual(refused, { ...refused, status: 400, body: { error: TOO_LARGE } });
  const stored = (await s.request('GET', at('p'))).body;
  assert.equal(Object.keys(stored).length, taken);
  assert.ok(JSON.stringify(stored).length <= 4000);

  // Growing is refused in every form; shrinking and removing always work, and free room again.
  const cases = [
    ['a new value', 'PUT', 'q', text(1000), 400],
    ['an update', 'PATCH', 'p', { a: text(1000) }, 400],
    ['a push', 'POST', 'p', text(1000), 400],
    ['another namespace', 'PUT', 'q', text(1000), 400, '&ns=other'],
    ['a smaller value in place', 'PUT', 'p/0', text(10), 200],
    ['a value that fits again', 'PUT', 'q', text(900), 200],
    ['removing', 'DELETE', 'p', undefined, 200],
    ['a value after the removal', 'PUT', 'r', text(2000), 200],
  ];
  for (const [what, method, target, body, status, query = ''] of cases) {
    const res = await s.request(method, at(target) + query, body);
    assert.equal(res.status, status, `${what}: ${res.text.slice(0, 200)}`);
  }
  assert.deepEqual(Object.keys((await s.request('GET', at(''))).body).sort(), ['q', 'r']);

  // The request log keeps a large body by its size only.
  const big = await s.request('PUT', at('big'), text(2 * 1024 * 1024));
  assert.equal(big.status, 400);
  const log = await s.admin('requests');
  assert.equal(log.at(-1).body, `<${2 * 1024 * 1024 + 2} bytes>`);
});
