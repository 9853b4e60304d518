// The viewer page's protocol module under Node: the proof arithmetic against
// the vector the host's tests share, the fingerprint rules, the typed
// inputs, and the order of the host's messages.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  MessageList,
  base64url,
  computeProof,
  fingerprint,
  fromBase64url,
  normalizeCode,
  normalizePassword,
  proofMessage,
  randomNonce,
  sessionTree,
  tempKey,
  verifyProof,
} from '../session.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const vector = JSON.parse(fs.readFileSync(path.join(here, '../../../tests/vectors/temp-proof.json'), 'utf8'));

test('the page computes the shared vector: password, fingerprints, key and both proofs', async () => {
  assert.equal(normalizePassword(vector.typed), vector.password);
  assert.equal(fingerprint(vector.offerSdp), vector.hostFingerprint);
  assert.equal(fingerprint(vector.answerSdp), vector.viewerFingerprint);
  const key = await tempKey(vector.password, vector.deviceId, vector.hostNonce);
  assert.equal(base64url(key), vector.key);
  const context = {
    mode: 'temp',
    deviceId: vector.deviceId,
    credentialId: '-',
    hostNonce: vector.hostNonce,
    viewerNonce: vector.viewerNonce,
    hostFingerprint: vector.hostFingerprint,
    viewerFingerprint: vector.viewerFingerprint,
  };
  assert.equal(await computeProof(key, 'viewer', context), vector.viewerProof);
  assert.equal(await computeProof(key, 'host', context), vector.hostProof);
  assert.equal(await verifyProof(vector.hostProof, key, 'host', context), true);
  // A proof holds for one direction and one pair of nonces only.
  assert.equal(await verifyProof(vector.viewerProof, key, 'host', context), false);
  assert.equal(await verifyProof(vector.hostProof, key, 'host', { ...context, viewerNonce: randomNonce() }), false);
  for (const bad of [vector.hostProof + '=', vector.hostProof.slice(1), 'not base64!', undefined]) {
    assert.equal(await verifyProof(bad, key, 'host', context), false, String(bad));
  }
  assert.equal(proofMessage('host', context).split('|').length, 9);
});

test('the fingerprint is read from the first sha-256 line only, and only when well formed', () => {
  const pairs = (n, p = 'Ab') => Array(n).fill(p).join(':');
  const sdp = (...lines) => ['v=0', ...lines, ''].join('\r\n');
  const cases = [
    ['32 pairs, any case', sdp(`a=fingerprint:sha-256 ${pairs(32)}`), 'ab'.repeat(32)],
    ['31 pairs', sdp(`a=fingerprint:sha-256 ${pairs(31)}`), null],
    ['33 pairs', sdp(`a=fingerprint:sha-256 ${pairs(33)}`), null],
    ['a pair of three', sdp(`a=fingerprint:sha-256 ${pairs(31)}:ABC`), null],
    ['not hex', sdp(`a=fingerprint:sha-256 ${pairs(31)}:G0`), null],
    ['a trailing space', sdp(`a=fingerprint:sha-256 ${pairs(32)} `), null],
    ['empty pieces dropped', sdp(`a=fingerprint:sha-256 :${pairs(32)}:`), 'ab'.repeat(32)],
    ['sha-1 only', sdp(`a=fingerprint:sha-1 ${pairs(20)}`), null],
    ['the first line decides', sdp(`a=fingerprint:sha-256 ${pairs(31)}`, `a=fingerprint:sha-256 ${pairs(32)}`), null],
    ['lines ending in LF alone', `v=0\na=fingerprint:sha-256 ${pairs(32)}\n`, null],
    ['none', sdp('m=video 9'), null],
  ];
  for (const [name, text, want] of cases) assert.equal(fingerprint(text), want, name);
});

test('typed codes and passwords', () => {
  const passwords = [
    ['123456', '123456'],
    ['123 456', '123456'],
    ['123-456', '123456'],
    [' 1 2 3 4 5 6\n', '123456'],
    ['12345', null],
    ['1234567', null],
    ['12a456', null],
    ['１２３４５６', null],
  ];
  for (const [typed, want] of passwords) assert.equal(normalizePassword(typed), want, typed);
  assert.equal(normalizeCode('012 345 678'), '012345678');
  assert.equal(normalizeCode('12-345-678'), null);
  assert.equal(sessionTree('012345678'), 'shareSessions/012345678');
  assert.equal(sessionTree('123456789'), 'sessions/123456789');
  assert.equal(randomNonce().length, 22);
  assert.deepEqual(fromBase64url(base64url(Uint8Array.of(0xfb, 0xff, 0x00))), Uint8Array.of(0xfb, 0xff, 0x00));
  assert.equal(fromBase64url('a+b'), null);
});

test("the host's messages are taken once each, in key order", () => {
  const list = new MessageList();
  const t = (messages) => messages.map((m) => m.t);
  assert.deepEqual(list.apply('put', { path: '/', data: null }), []);
  assert.deepEqual(t(list.apply('put', { path: '/', data: { b: { t: 'ice' }, a: { t: 'offer' } } })), ['offer', 'ice']);
  assert.deepEqual(t(list.apply('put', { path: '/c', data: { t: 'notice', code: 'auth-failed' } })), ['notice']);
  assert.deepEqual(t(list.apply('put', { path: '/c', data: { t: 'notice' } })), [], 'a key counts once');
  assert.deepEqual(t(list.apply('patch', { path: '/', data: { e: { t: 'peer-left' }, d: { t: 'ice' } } })), ['ice', 'peer-left']);
  assert.deepEqual(list.apply('put', { path: '/f', data: { code: 'no type' } }), []);
  assert.deepEqual(list.apply('put', { path: '/g/t', data: 'offer' }), []);
  assert.deepEqual(list.apply('keep-alive', null), []);
  assert.deepEqual(list.apply('put', { path: '/', data: null }), [], 'the record going away');
});
