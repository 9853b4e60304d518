// The viewer's side of joining a host through the database: the proof
// arithmetic (fingerprints, the key of the temporary password, both proofs)
// and one support session from the sign-up to the host's challenge.
//
// Runs in a browser page served by the database server itself (all calls go
// to the page's own origin) and, for its pure parts, under Node's test
// runner. Nothing here touches the page's elements: the page gives callbacks.
//
// The road of one session:
//   1. anonymous sign-up (Identity Toolkit accounts:signUp) for an ID token;
//   2. the session record: POST shareSessions/<code> (sessions/<id> for a
//      computer's own ID) with {viewer: {createdAt: server time, provider:
//      "anonymous"}}; its key is the session ID;
//   3. the host's messages: an EventSource on <session>/toViewer, in key order;
//      the page's messages: POSTs to <session>/toHost;
//   4. on "offer": the answer with a fresh nonce and the proof of the
//      temporary password, both ends' DTLS fingerprints bound into it;
//   5. on the "control" channel: the host's "challenge", whose proof the page
//      checks before it trusts anything else from the host;
//   6. the "notice" "waiting-approval" while the person at the computer is
//      asked; once let in, "hello" (what the host offers, its displays) and
//      the roster on "control", the screen on the video tracks, system sound
//      as binary PCM frames on "audio";
//   7. the viewer's commands: pointer moves on "pointer" (unordered, no
//      retransmission: a lost move is overtaken by the next), everything
//      else on "control";
//   8. the other "notice" codes, "peer-left" and the host removing the
//      session's messages end the session; leaving marks it gone.
//
// A paired device (options.device: its id and key) answers with the proof
// of its key instead of the temporary password; a viewer who is no guest
// may then use the host's chat, clipboard and files. Files travel as binary
// frames on the "file" channel: the transfer id (4 bytes, big-endian), the
// kind (0 data, 1 end) and the data, or in an end frame the file's SHA-256
// in hexadecimal digits. upload() and download() carry one file each way;
// there is no page for them, a test driver calls them.

const encoder = new TextEncoder();

// The host's answers to the session features, kept for the driver.
const FEATURE_REPLIES = new Set([
  'chat', 'clip', 'file-ready', 'file-ok', 'file-start', 'file-error', 'print-ok', 'files', 'file-op-result', 'printers',
]);
const FILE_CHUNK = 16384;
const FILE_QUEUE_LIMIT = 1000000;

async function sha256Hex(bytes, crypto) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function fileFrame(tid, kind, payload) {
  const frame = new Uint8Array(5 + payload.length);
  new DataView(frame.buffer).setUint32(0, tid >>> 0);
  frame[4] = kind;
  frame.set(payload, 5);
  return frame;
}

// ---- encodings and checks ----

export function base64url(bytes) {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function fromBase64url(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text)) return null;
  const padded = text.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (text.length % 4)) % 4);
  try {
    return Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

// The six digits of a typed temporary password (white space and "-"
// removed), or null.
export function normalizePassword(typed) {
  const digits = String(typed).replace(/[\s-]/g, '');
  return /^[0-9]{6}$/.test(digits) ? digits : null;
}

// The nine digits of a typed support code or computer ID, or null.
export function normalizeCode(typed) {
  const digits = String(typed).replace(/[\s-]/g, '');
  return /^[0-9]{9}$/.test(digits) ? digits : null;
}

// A support code starts with 0; a computer's own ID does not.
export function sessionTree(code) {
  return code.startsWith('0') ? `shareSessions/${code}` : `sessions/${code}`;
}

// The SHA-256 DTLS fingerprint of one side of an SDP as 64 lower-case hex
// digits: only the first "a=fingerprint:sha-256 " line counts, and it must
// hold exactly 32 colon-separated pairs of hex digits. Lines end with CR LF.
export function fingerprint(sdp) {
  const prefix = 'a=fingerprint:sha-256 ';
  const line = String(sdp)
    .split('\r\n')
    .find((l) => l.startsWith(prefix));
  if (line === undefined) return null;
  const pairs = line.slice(prefix.length).split(':').filter((p) => p.length > 0);
  if (pairs.length !== 32 || !pairs.every((p) => /^[0-9A-Fa-f]{2}$/.test(p))) return null;
  return pairs.join('').toLowerCase();
}

// The media ID of the main screen's video section in the host's offer: the
// section whose stream is "screen" where the offer names streams, otherwise
// the last video section (the host adds the extra screens' sections before
// the main one). Null without a video section.
export function mainVideoMid(sdp) {
  const sections = String(sdp).split('\r\nm=').slice(1);
  let last = null;
  for (const section of sections) {
    if (!section.startsWith('video ')) continue;
    const lines = section.split('\r\n');
    const mid = lines.find((l) => l.startsWith('a=mid:'));
    if (!mid) continue;
    const id = mid.slice('a=mid:'.length);
    if (lines.some((l) => l.startsWith('a=msid:screen ') || l === 'a=msid:screen')) return id;
    last = id;
  }
  return last;
}

// Whether the track of video section `mid`, whose stream the browser calls
// `streamId`, shows the main screen. The host names each track's stream:
// "screen" for the main screen, "screen2", "screen3"… for the extras. A host
// that names none leaves its offer's order: `orderMid` (mainVideoMid of the
// offer) stands in then, and null relies on the names alone.
export function isMainTrack(streamId, mid, orderMid) {
  if (streamId === 'screen') return true;
  if (/^screen[0-9]+$/.test(String(streamId))) return false;
  return orderMid !== null && orderMid !== undefined && mid === orderMid;
}

export function randomNonce(crypto = globalThis.crypto) {
  return base64url(crypto.getRandomValues(new Uint8Array(16)));
}

// The 32-byte key of the temporary password for one offer: PBKDF2-HMAC-
// SHA256, 200000 rounds, salted with the computer's code and the host nonce.
export async function tempKey(password, deviceId, hostNonce, crypto = globalThis.crypto) {
  const base = await crypto.subtle.importKey('raw', encoder.encode(password), 'PBKDF2', false, ['deriveBits']);
  const salt = encoder.encode(`QZ2-temp|${deviceId}|${hostNonce}`);
  const bits = await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 200000 }, base, 256);
  return new Uint8Array(bits);
}

// The text one side's proof authenticates. `context`: mode, deviceId,
// credentialId, hostNonce, viewerNonce, hostFingerprint, viewerFingerprint.
export function proofMessage(role, c) {
  return [
    'QZ2',
    c.mode,
    role,
    c.deviceId,
    c.credentialId,
    c.hostNonce,
    c.viewerNonce,
    c.hostFingerprint,
    c.viewerFingerprint,
  ].join('|');
}

async function hmac(key, text, crypto) {
  const k = await crypto.subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign', 'verify']);
  return { k, mac: new Uint8Array(await crypto.subtle.sign('HMAC', k, encoder.encode(text))) };
}

export async function computeProof(key, role, context, crypto = globalThis.crypto) {
  return base64url((await hmac(key, proofMessage(role, context), crypto)).mac);
}

// Whether `proof` is the proof of `role` (checked by WebCrypto, in constant time).
export async function verifyProof(proof, key, role, context, crypto = globalThis.crypto) {
  const bytes = typeof proof === 'string' ? fromBase64url(proof) : null;
  if (!bytes || bytes.length !== 32) return false;
  const k = await crypto.subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['verify']);
  return crypto.subtle.verify('HMAC', k, bytes, encoder.encode(proofMessage(role, context)));
}

// ---- the host's list of messages ----

// Keeps the messages of one "toViewer" list as the event stream reports
// them ("put" and "patch" at paths below the list) and hands each new one
// on once, in key order.
export class MessageList {
  constructor() {
    this.seen = new Set();
    // The list went away after it held messages: the host removed the session.
    this.gone = false;
  }

  // Answers the new messages of one event, in key order.
  apply(event, payload) {
    if ((event !== 'put' && event !== 'patch') || !payload || typeof payload.path !== 'string') return [];
    const path = payload.path.split('/').filter((p) => p.length > 0);
    const found = {};
    if (path.length === 0) {
      if (payload.data && typeof payload.data === 'object') Object.assign(found, payload.data);
      else if (event === 'put' && payload.data === null && this.seen.size > 0) this.gone = true;
    } else if (path.length === 1) {
      found[path[0]] = payload.data;
    }
    const out = [];
    for (const key of Object.keys(found).sort()) {
      const message = found[key];
      if (this.seen.has(key) || !message || typeof message !== 'object' || typeof message.t !== 'string') continue;
      this.seen.add(key);
      out.push(message);
    }
    return out;
  }
}

// ---- one support session ----

// What the session reports through `onState(state, detail)`:
//   "signing-up", "joining", "waiting" (record written, no offer yet),
//   "answering", "answered", "verified" (the host proved itself),
//   "approval" (the person at the computer is being asked),
//   "connected" (let in: "hello" came; detail: the hello),
//   "refused" (detail: the notice code), "ended" (detail: why),
//   "failed" (detail: what went wrong on this side).
// The states before "connected" may come in another order than listed when
// the host's signalling and its data channel race ("approval" before
// "verified", for example); "connected" comes only after "verified".
export class SupportSession {
  // options: apiKey, ns (database namespace, optional), base (origin, default
  // the page's), crypto, fetch, EventSource, RTCPeerConnection (defaults: the
  // page's), onState, onTrack(stream, mid, isMain), onControl(message) (every
  // host message after the challenge, "hello" and "roster" included),
  // onAudio(bytes) (one PCM frame), now(), device ({id, key}: a paired
  // device's id and its key as bytes or base64url text), orderFallback
  // (default true; false: the main screen is known by its stream's name
  // alone, never by the offer's order).
  constructor(options = {}) {
    this.apiKey = options.apiKey || 'local-viewer';
    this.ns = options.ns;
    this.base = options.base || '';
    this.crypto = options.crypto || globalThis.crypto;
    this.fetch = options.fetch || globalThis.fetch.bind(globalThis);
    this.EventSource = options.EventSource || globalThis.EventSource;
    this.RTCPeerConnection = options.RTCPeerConnection || globalThis.RTCPeerConnection;
    this.onState = options.onState || (() => {});
    this.onTrack = options.onTrack || (() => {});
    this.onControl = options.onControl || (() => {});
    this.onAudio = options.onAudio || (() => {});
    this.orderFallback = options.orderFallback !== false;
    this.now = options.now || (() => performance.now());
    this.state = 'idle';
    this.notices = [];
    this.received = [];
    this.times = {};
    this.pc = null;
    this.events = null;
    this.control = null;
    this.pointer = null;
    this.pendingIce = [];
    this.hello = null;
    this.roster = null;
    this.slots = [];
    this.tracks = {};
    this.streams = {};
    this.audio = { frames: 0, bytes: 0, sizes: [] };
    this.sent = {};
    this.device = options.device
      ? {
          id: options.device.id,
          key: typeof options.device.key === 'string' ? fromBase64url(options.device.key) : options.device.key,
        }
      : null;
    this.file = null;
    this.features = [];
    this.featureWaiters = [];
    this.downloads = {};
    // Every data channel the host opened, by label, and how many host
    // messages of each kind came on "control" after its proof.
    this.channels = {};
    this.kinds = {};
  }

  set(state, detail) {
    this.state = state;
    this.times[state] = this.times[state] ?? this.now();
    this.onState(state, detail);
  }

  url(path) {
    const q = new URLSearchParams();
    if (this.ns !== undefined) q.set('ns', this.ns);
    q.set('auth', this.idToken);
    return `${this.base}/${path}.json?${q}`;
  }

  async call(method, path, body) {
    const res = await this.fetch(this.url(path), {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status}`);
    return res.json();
  }

  // Joins the computer of `code` with the temporary password `password`
  // (both as typed). Resolves once the session record is written.
  async join(code, password) {
    this.code = normalizeCode(code);
    this.password = normalizePassword(password);
    if (!this.code) return this.set('failed', 'The code has nine digits.');
    if (!this.password && !this.device) return this.set('failed', 'The password has six digits.');
    try {
      this.set('signing-up');
      const res = await this.fetch(
        `${this.base}/identitytoolkit.googleapis.com/v1/accounts:signUp?key=${encodeURIComponent(this.apiKey)}`,
        { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ returnSecureToken: true }) },
      );
      if (!res.ok) throw new Error(`sign-up: ${res.status}`);
      this.idToken = (await res.json()).idToken;

      this.set('joining');
      this.tree = sessionTree(this.code);
      const record = { viewer: { createdAt: { '.sv': 'timestamp' }, provider: 'anonymous' } };
      this.session = (await this.call('POST', this.tree, record)).name;
      this.path = `${this.tree}/${this.session}`;
      this.listen();
      this.set('waiting');
    } catch (err) {
      this.set('failed', String(err.message || err));
    }
  }

  listen() {
    const list = new MessageList();
    this.events = new this.EventSource(this.url(`${this.path}/toViewer`));
    const take = (event) => (e) => {
      let payload;
      try {
        payload = JSON.parse(e.data);
      } catch {
        return;
      }
      for (const m of list.apply(event, payload)) this.handle(m).catch((err) => this.fail(err));
      if (list.gone && !this.closed) {
        this.set('ended', 'gone');
        this.close();
      }
    };
    this.events.addEventListener('put', take('put'));
    this.events.addEventListener('patch', take('patch'));
  }

  send(message) {
    if (!this.path || this.closed) return Promise.resolve();
    return this.call('POST', `${this.path}/toHost`, message).catch((err) => this.fail(err));
  }

  fail(err) {
    if (this.closed) return;
    this.set('failed', String((err && err.message) || err));
    this.close();
  }

  async handle(m) {
    this.received.push(m.t);
    if (m.t === 'offer') await this.answer(m);
    else if (m.t === 'ice') await this.addCandidate(m);
    else if (m.t === 'notice') {
      this.notices.push(m.code);
      // Not a refusal: the host asks the person at the computer first. The
      // host's signalling may be overtaken by its data channel: once "hello"
      // came, a late word of the wait changes nothing.
      if (m.code === 'waiting-approval') {
        if (!this.hello) this.set('approval');
      } else this.set('refused', m.code);
    } else if (m.t === 'error') {
      this.notices.push(m.code);
      this.set('refused', m.code);
      this.close();
    } else if (m.t === 'peer-left') {
      this.set('ended', 'peer-left');
      this.close();
    }
  }

  async answer(offer) {
    if (this.pc) return;
    this.set('answering');
    const orderMid = this.orderFallback ? mainVideoMid(offer.sdp) : null;
    this.mainMid = null;
    const pc = new this.RTCPeerConnection({ iceServers: [] });
    this.pc = pc;
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) return;
      this.send({ t: 'ice', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex });
    };
    pc.ontrack = (e) => {
      // One stream per track: the host's tracks may share one stream, and a
      // video element would show any one of them.
      const stream = new MediaStream([e.track]);
      const mid = e.transceiver.mid;
      const streamId = e.streams[0] ? e.streams[0].id : null;
      this.tracks[mid] = stream;
      this.streams[mid] = streamId;
      const main = isMainTrack(streamId, mid, orderMid);
      if (main) this.mainMid = mid;
      this.onTrack(stream, mid, main);
    };
    pc.ondatachannel = (e) => {
      const channel = e.channel;
      this.channels[channel.label] = channel;
      if (channel.label === 'control') {
        this.control = channel;
        channel.onmessage = (msg) => this.controlMessage(msg.data).catch((err) => this.fail(err));
      } else if (channel.label === 'pointer') {
        this.pointer = channel;
      } else if (channel.label === 'audio') {
        channel.binaryType = 'arraybuffer';
        channel.onmessage = (msg) => this.audioFrame(msg.data);
      } else if (channel.label === 'file') {
        this.file = channel;
        channel.binaryType = 'arraybuffer';
        channel.onmessage = (msg) => this.fileFrame(msg.data).catch((err) => this.fail(err));
      }
    };
    await pc.setRemoteDescription({ type: 'offer', sdp: offer.sdp });
    for (const c of this.pendingIce.splice(0)) await this.addCandidate(c);
    const local = await pc.createAnswer();
    await pc.setLocalDescription(local);

    const viewerNonce = randomNonce(this.crypto);
    const mode = this.device ? 'device' : 'temp';
    this.context = {
      mode,
      deviceId: this.code,
      credentialId: this.device ? this.device.id : '-',
      hostNonce: offer.nonce,
      viewerNonce,
      hostFingerprint: fingerprint(offer.sdp),
      viewerFingerprint: fingerprint(local.sdp),
    };
    this.key = this.device ? this.device.key : await tempKey(this.password, this.code, offer.nonce, this.crypto);
    const proof = await computeProof(this.key, 'viewer', this.context, this.crypto);
    this.times.answerSent = this.now();
    const answer = { t: 'answer', sdp: local.sdp, nonce: viewerNonce, mode, proof };
    if (this.device) answer.device = this.device.id;
    await this.send(answer);
    // The host's refusal may have come, and ended this side, while the
    // answer was being written.
    if (!this.closed) this.set('answered');
  }

  async addCandidate(m) {
    if (!this.pc || !this.pc.remoteDescription) {
      this.pendingIce.push(m);
      return;
    }
    try {
      await this.pc.addIceCandidate({ candidate: m.candidate, sdpMid: m.sdpMid, sdpMLineIndex: m.sdpMLineIndex });
    } catch {
      // A candidate the browser cannot use changes nothing.
    }
  }

  async controlMessage(data) {
    let m;
    try {
      m = JSON.parse(data);
    } catch {
      return;
    }
    if (m.t === 'challenge') {
      const good = this.key && (await verifyProof(m.proof, this.key, 'host', this.context, this.crypto));
      this.challenge = { verified: Boolean(good), password: Boolean(m.password) };
      if (!good) {
        this.fail(new Error('The computer could not prove that it knows the password.'));
        return;
      }
      this.set('verified');
      // The host's signalling may have overtaken its data channel.
      if (this.notices.at(-1) === 'waiting-approval') this.set('approval');
      return;
    }
    // Nothing else counts before the host proved itself.
    if (!this.challenge?.verified || typeof m.t !== 'string') return;
    this.kinds[m.t] = (this.kinds[m.t] || 0) + 1;
    if (m.t === 'hello') {
      this.hello = m;
      this.onControl(m);
      this.set('connected', m);
      return;
    }
    if (FEATURE_REPLIES.has(m.t)) {
      this.features.push(m);
      if (m.t === 'file-start' && Number.isInteger(m.tid)) Object.assign(this.incoming(m.tid), { name: m.name, size: m.size });
      for (const w of this.featureWaiters.splice(0)) if (!w(m)) this.featureWaiters.push(w);
    }
    if (m.t === 'roster') this.roster = m;
    else if (m.t === 'quality-info') this.quality = { mode: m.mode, slow: Boolean(m.slow), wallpaper: Boolean(m.wallpaper) };
    else if (m.t === 'display' && this.hello) this.hello = { ...this.hello, display: m.id, displays: m.displays };
    else if (m.t === 'screens') this.slots = Array.isArray(m.slots) ? m.slots : [];
    this.onControl(m);
  }

  audioFrame(data) {
    if (!this.hello || !(data instanceof ArrayBuffer)) return;
    this.audio.frames += 1;
    this.audio.bytes += data.byteLength;
    if (!this.audio.sizes.includes(data.byteLength)) this.audio.sizes.push(data.byteLength);
    this.onAudio(new Uint8Array(data));
  }

  // Sends one command to the host once it is let in: a pointer move on
  // "pointer" while that channel is open, everything else (and a move
  // without it) on "control". Answers whether it went out.
  command(message) {
    if (!message || this.closed || !this.hello) return false;
    const channel =
      message.t === 'move' && this.pointer && this.pointer.readyState === 'open' ? this.pointer : this.control;
    if (!channel || channel.readyState !== 'open') return false;
    channel.send(JSON.stringify(message));
    const counted = `${channel.label}:${message.t}`;
    this.sent[counted] = (this.sent[counted] || 0) + 1;
    return true;
  }

  // For tests of the host's defences: sends `data` as it is on the data
  // channel `label` ("control", "pointer", "audio", "file"), before or after
  // the host let this side in: a text frame, or with `binary` a binary frame
  // of the character codes of `data` (each taken modulo 256). Answers
  // whether the browser took it.
  raw(label, data, binary = false) {
    const channel = this.channels[label];
    if (!channel || channel.readyState !== 'open' || this.closed) return false;
    try {
      if (binary) channel.send(Uint8Array.from(String(data), (c) => c.charCodeAt(0) & 255));
      else channel.send(String(data));
    } catch {
      // Larger than the host takes, or the channel closed meanwhile.
      return false;
    }
    return true;
  }

  // Sends the frames of `frames` in turn, `count` in all, as fast as the
  // channel takes them (only its send buffer holds them back). Resolves
  // with how many went out and the bytes and milliseconds that took.
  async flood(label, frames, count, binary = false) {
    const channel = this.channels[label];
    const started = this.now();
    let sent = 0;
    let bytes = 0;
    const highWater = 1 << 20;
    channel.bufferedAmountLowThreshold = highWater / 4;
    while (sent < count && channel.readyState === 'open' && !this.closed) {
      if (channel.bufferedAmount > highWater) {
        await new Promise((resolve) => {
          channel.addEventListener('bufferedamountlow', resolve, { once: true });
          channel.addEventListener('close', resolve, { once: true });
        });
        continue;
      }
      const frame = frames[sent % frames.length];
      if (!this.raw(label, frame, binary)) break;
      sent += 1;
      bytes += frame.length;
    }
    return { sent, bytes, ms: Math.round(this.now() - started), open: channel.readyState === 'open' };
  }

  // The display IDs the host offers as {id, name, main}, in its order, "All
  // screens" (0) included when it lists it; empty before "hello".
  displays() {
    return this.hello && Array.isArray(this.hello.displays) ? this.hello.displays : [];
  }

  // The next host message for which `match` holds (up to `limit` ms).
  nextFeature(match, limit = 30000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no answer from the computer')), limit);
      this.featureWaiters.push((m) => {
        if (!match(m)) return false;
        clearTimeout(timer);
        resolve(m);
        return true;
      });
    });
  }

  // Sends `bytes` as file `name` (options: tid, path, purpose "print",
  // printer, copies, chunk: data bytes per frame, 16384 unless given);
  // answers the host's last word ("file-ok", "print-ok"
  // or "file-error") and the SHA-256 sent.
  async upload(bytes, name, options = {}) {
    const tid = options.tid ?? 1;
    const start = { t: 'file-start', tid, name, size: bytes.length };
    if (options.path !== undefined) start.path = options.path;
    if (options.purpose !== undefined) start.purpose = options.purpose;
    if (options.printer !== undefined) start.text = options.printer;
    if (options.copies !== undefined) start.n = options.copies;
    const ready = this.nextFeature((m) => m.tid === tid && (m.t === 'file-ready' || m.t === 'file-error'));
    if (!this.command(start)) throw new Error('not connected');
    const first = await ready;
    if (first.t !== 'file-ready') return { reply: first };
    if (!this.file || this.file.readyState !== 'open') throw new Error('no file channel');
    const done = this.nextFeature((m) => m.tid === tid && ['file-ok', 'print-ok', 'file-error'].includes(m.t));
    const chunk = options.chunk ?? FILE_CHUNK;
    for (let at = 0; at < bytes.length; at += chunk) {
      while (this.file.bufferedAmount > FILE_QUEUE_LIMIT) await new Promise((r) => setTimeout(r, 5));
      this.file.send(fileFrame(tid, 0, bytes.subarray(at, at + chunk)));
    }
    const sha = await sha256Hex(bytes, this.crypto);
    this.file.send(fileFrame(tid, 1, encoder.encode(sha)));
    return { reply: await done, sha };
  }

  // Fetches the file at `path` of the computer's home folder; answers its
  // announcement, the SHA-256 of the bytes received and the one the host
  // sent at the end, or the host's "file-error".
  async download(path) {
    const started = this.nextFeature((m) => m.t === 'file-start' || (m.t === 'file-error' && m.tid === 0));
    if (!this.command({ t: 'file-get', path })) throw new Error('not connected');
    const start = await started;
    if (start.t !== 'file-start') return { reply: start };
    const d = this.incoming(start.tid);
    // The "file" channel may overtake "control": the end may be here already.
    const end = d.end ?? (await new Promise((resolve) => {
      d.finished = resolve;
    }));
    const bytes = new Uint8Array(d.chunks.reduce((n, c) => n + c.length, 0));
    let at = 0;
    for (const c of d.chunks) {
      bytes.set(c, at);
      at += c.length;
    }
    return { reply: start, size: bytes.length, sha: await sha256Hex(bytes, this.crypto), endSha: end };
  }

  // What arrived of download `tid` so far.
  incoming(tid) {
    this.downloads[tid] ??= { chunks: [] };
    return this.downloads[tid];
  }

  async fileFrame(data) {
    if (!(data instanceof ArrayBuffer) || data.byteLength < 5) return;
    const view = new DataView(data);
    const d = this.incoming(view.getUint32(0));
    const payload = new Uint8Array(data, 5);
    if (view.getUint8(4) === 0) {
      d.chunks.push(payload);
    } else {
      d.end = new TextDecoder().decode(payload);
      if (d.finished) d.finished(d.end);
    }
  }

  // Whether the host offers `cap` ("mouse", "displays", "audio", ...).
  offers(cap) {
    return Boolean(this.hello && Array.isArray(this.hello.caps) && this.hello.caps.includes(cap));
  }

  // Ends this side: marks the session gone and closes the connection.
  async leave() {
    if (this.closed) return;
    if (this.path && this.idToken) {
      try {
        await this.call('PUT', `${this.path}/gone`, true);
      } catch {
        // The host's side may be gone already.
      }
    }
    this.close();
    this.set('ended', 'left');
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    if (this.events) this.events.close();
    if (this.pc) this.pc.close();
  }

  snapshot() {
    return {
      state: this.state,
      session: this.session || null,
      notices: [...this.notices],
      received: [...this.received],
      challenge: this.challenge || null,
      times: { ...this.times },
      hello: this.hello,
      roster: this.roster,
      quality: this.quality || null,
      slots: [...this.slots],
      mids: Object.keys(this.tracks),
      streams: { ...this.streams },
      mainMid: this.mainMid || null,
      audio: { ...this.audio, sizes: [...this.audio.sizes] },
      sent: { ...this.sent },
      features: [...this.features],
      kinds: { ...this.kinds },
      channels: Object.fromEntries(Object.entries(this.channels).map(([l, c]) => [l, c.readyState])),
      connection: this.pc ? this.pc.connectionState : null,
    };
  }
}
