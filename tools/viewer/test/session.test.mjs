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
  SupportSession,
  base64url,
  computeProof,
  fingerprint,
  fromBase64url,
  isMainTrack,
  mainVideoMid,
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

test("the main screen's video section: the stream \"screen\", else the last video section", () => {
  const offer = (...sections) => ['v=0', 'o=- 1 0 IN IP4 0.0.0.0', ...sections, ''].join('\r\n');
  const video = (mid, msid) => ['m=video 9 UDP/TLS/RTP/SAVPF 96', ...(msid ? [`a=msid:${msid} t`] : []), `a=mid:${mid}`].join('\r\n');
  const data = 'm=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application2';
  const cases = [
    ['the host\'s order: extra screens first', offer(video('video0'), video('video1'), data), 'video1'],
    ['one screen', offer(video('video0'), data), 'video0'],
    ['streams named', offer(video('a', 'screen'), video('b', 'screen2'), data), 'a'],
    ['no video', offer(data), null],
    ['a video section without a mid', offer(video('x'), 'm=video 9 UDP/TLS/RTP/SAVPF 96'), 'x'],
  ];
  for (const [name, sdp, want] of cases) assert.equal(mainVideoMid(sdp), want, name);
});

test('the main screen by its stream\'s name; by the offer\'s order only for a host that names none, and only with the fallback', () => {
  const cases = [
    // [name, stream id, mid, the offer's main mid (null: no fallback), main?]
    ['named main', 'screen', 'video2', 'video2', true],
    ['named main, not where the order puts it', 'screen', 'video0', 'video2', true],
    ['named main without the fallback', 'screen', 'video2', null, true],
    ['a named extra where the order puts the main screen', 'screen2', 'video2', 'video2', false],
    ['the fourth screen', 'screen4', 'video0', null, false],
    ['unnamed, last section', 'f3c1a0e2-made-up', 'video2', 'video2', true],
    ['unnamed, another section', 'f3c1a0e2-made-up', 'video0', 'video2', false],
    ['no stream at all, last section', null, 'video1', 'video1', true],
    ['unnamed without the fallback', 'f3c1a0e2-made-up', 'video2', null, false],
    ['a name that only begins like ours', 'screenshot', 'video2', null, false],
    ['not a number after "screen"', 'screen2x', 'video2', 'video2', true],
  ];
  for (const [name, streamId, mid, orderMid, want] of cases) assert.equal(isMainTrack(streamId, mid, orderMid), want, name);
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
  assert.equal(list.gone, false);
  assert.deepEqual(list.apply('put', { path: '/', data: null }), [], 'the record going away');
  assert.equal(list.gone, true, 'the host removed the session');
  const fresh = new MessageList();
  fresh.apply('put', { path: '/', data: null });
  assert.equal(fresh.gone, false, 'an empty list at the start is no end');
});

// A session that the host has let in, with data channels that record what
// the page sends.
function channel(label, readyState = 'open') {
  return { label, readyState, sent: [], send(text) { this.sent.push(JSON.parse(text)); } };
}

async function letIn(session) {
  session.key = new Uint8Array(32);
  session.context = {
    mode: 'temp', deviceId: '012345678', credentialId: '-', hostNonce: 'h', viewerNonce: 'v',
    hostFingerprint: 'a', viewerFingerprint: 'b',
  };
  const proof = await computeProof(session.key, 'host', session.context);
  await session.controlMessage(JSON.stringify({ t: 'challenge', proof, password: false }));
}

test('the consent wait is no refusal, and the session counts as connected once "hello" came', async () => {
  const states = [];
  const controls = [];
  const session = new SupportSession({
    fetch: async () => ({ ok: true, json: async () => ({}) }),
    onState: (s) => states.push(s),
    onControl: (m) => controls.push(m.t),
    now: () => 0,
  });
  await session.handle({ t: 'notice', code: 'waiting-approval' });
  assert.equal(session.state, 'approval');
  // Before the host proved itself nothing counts.
  await session.controlMessage(JSON.stringify({ t: 'hello', caps: ['video'] }));
  assert.equal(session.hello, null);
  // The host's signalling overtook its challenge: still waiting for the person.
  await letIn(session);
  assert.equal(session.state, 'approval');
  await session.controlMessage('{not json');
  await session.controlMessage(JSON.stringify({ t: 'hello', caps: ['video', 'mouse', 'displays'], displays: [{ id: 1 }, { id: 2 }], display: 1 }));
  await session.controlMessage(JSON.stringify({ t: 'roster', you: 'admin', viewers: [] }));
  await session.controlMessage(JSON.stringify({ t: 'display', id: 2, displays: [{ id: 1 }, { id: 2 }, { id: 3 }] }));
  await session.controlMessage(JSON.stringify({ t: 'screens', slots: [{ mid: '1', id: 1 }] }));
  // The signalling's word of the wait, overtaken by "hello", changes nothing.
  await session.handle({ t: 'notice', code: 'waiting-approval' });
  await session.controlMessage(JSON.stringify({ t: 'quality-info', mode: 'fast', slow: false, wallpaper: true }));
  assert.deepEqual(states, ['approval', 'verified', 'approval', 'connected']);
  assert.deepEqual(controls, ['hello', 'roster', 'display', 'screens', 'quality-info']);
  assert.deepEqual(session.snapshot().quality, { mode: 'fast', slow: false, wallpaper: true });
  assert.equal(session.hello.display, 2);
  assert.equal(session.displays().length, 3);
  assert.equal(session.offers('displays'), true);
  assert.equal(session.offers('audio'), false);
  assert.deepEqual(session.roster, { t: 'roster', you: 'admin', viewers: [] });
  assert.deepEqual(session.slots, [{ mid: '1', id: 1 }]);
  // Any other notice is a refusal.
  await session.handle({ t: 'notice', code: 'declined' });
  assert.equal(session.state, 'refused');
});

test('commands go out only once let in: moves on "pointer" while it is open, the rest on "control"', async () => {
  const session = new SupportSession({ now: () => 0 });
  const control = channel('control');
  const pointer = channel('pointer');
  session.control = control;
  session.pointer = pointer;
  const move = { t: 'move', x: 0.5, y: 0.5 };
  assert.equal(session.command(move), false, 'not before "hello"');
  await letIn(session);
  await session.controlMessage(JSON.stringify({ t: 'hello', caps: [] }));
  assert.equal(session.command(move), true);
  assert.equal(session.command({ t: 'btn', x: 0.5, y: 0.5, b: 0, down: true, mods: 0 }), true);
  assert.equal(session.command({ t: 'key', code: 'KeyA', down: true }), true);
  pointer.readyState = 'closing';
  assert.equal(session.command(move), true, 'a move takes "control" without "pointer"');
  assert.deepEqual(pointer.sent.map((m) => m.t), ['move']);
  assert.deepEqual(control.sent.map((m) => m.t), ['btn', 'key', 'move']);
  assert.deepEqual(session.sent, { 'pointer:move': 1, 'control:btn': 1, 'control:key': 1, 'control:move': 1 });
  control.readyState = 'closed';
  assert.equal(session.command({ t: 'release' }), false);
  assert.equal(session.command(null), false);
});

test('sound frames count only once let in', async () => {
  const got = [];
  const session = new SupportSession({ now: () => 0, onAudio: (b) => got.push(b.length) });
  session.audioFrame(new ArrayBuffer(3840));
  await letIn(session);
  await session.controlMessage(JSON.stringify({ t: 'hello', caps: ['audio'] }));
  session.audioFrame(new ArrayBuffer(3840));
  session.audioFrame(new ArrayBuffer(3840));
  session.audioFrame('text');
  assert.deepEqual(got, [3840, 3840]);
  assert.deepEqual(session.audio, { frames: 2, bytes: 7680, sizes: [3840] });
});
