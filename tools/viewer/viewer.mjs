// The viewer page: the support-code and password form, the session's state
// and who is connected in words, the computer's screen in the video element
// (with mouse and keyboard going to the computer), the choice of the screen
// shown and of further screens beside it, the picture's quality, and the
// computer's sound. The
// protocol lives in session.mjs, the input commands in input.mjs.
//
// Settings come from the page's address: ?ns=<database namespace>&key=<API
// key> (both optional), and &device=<id>&devkey=<base64url key> for a
// paired device; &orderFallback=off finds the main screen only by the name
// the host gives its stream, never by the offer's order (a host that names
// no streams then shows no main screen). window.viewer tells a test driver
// what the session saw: snapshot(), and sample(which) for the colour a
// picture shows; session() is the session itself (its command(), upload()
// and download()).

import {
  RELEASE,
  buttonMessage,
  keyMessage,
  modifierMask,
  moveMessage,
  pointerPosition,
  wheelMessage,
} from './input.mjs';
import { SupportSession } from './session.mjs';

const params = new URLSearchParams(location.search);
const form = document.getElementById('join');
const status = document.getElementById('status');
const video = document.getElementById('screen');
const leave = document.getElementById('leave');
const connect = document.getElementById('connect');
const rosterLine = document.getElementById('roster');
const displayChoice = document.getElementById('display-choice');
const displaySelect = document.getElementById('display');
const extraChoice = document.getElementById('extra-choice');
const qualityChoice = document.getElementById('quality-choice');
const qualitySelect = document.getElementById('quality');
const extrasBox = document.getElementById('extras');
const extraScreens = document.getElementById('extra-screens');
const sound = document.getElementById('sound');

const WORDS = {
  'signing-up': 'Connecting…',
  joining: 'Connecting…',
  waiting: 'Waiting for the computer…',
  answering: 'Checking the password…',
  answered: 'Checking the password…',
  verified: 'The computer knows the password. Waiting for the person at the computer to allow the connection…',
  approval: 'Waiting for the person at the computer to allow the connection…',
};
const NOTICES = {
  'auth-failed': 'The password is not right.',
  'guest-closed': 'The password is not accepted right now. Ask for a new one.',
  'screen-permission': 'The computer cannot show its screen.',
  'setup-required': 'The computer is not set up for connections.',
  'capture-failed': 'The computer could not start showing its screen.',
  busy: 'Someone else is connected to this computer.',
  declined: 'The person at the computer did not allow the connection.',
  locked: 'Too many wrong passwords. Try again in a little while.',
};

let session = null;
let notice = null;
// The display that mouse and keyboard refer to when it is not the main
// picture's: the display of an extra screen the pointer was last over.
let inputDisplay = null;
const held = { buttons: new Set(), keys: new Set() };
let player = null;

// ---- words ----

function connectedWords(hello) {
  const control = hello.control ? 'You control the computer.' : 'You are watching the computer.';
  const input = (hello.caps || []).includes('mouse') ? '' : ' The computer does not take mouse and keyboard input from you.';
  return `Connected. ${control}${input}`;
}

function rosterWords(roster) {
  if (!roster || !Array.isArray(roster.viewers)) return '';
  const names = roster.viewers.map((v) => {
    const marks = [];
    if (v.id === roster.you) marks.push('you');
    if (v.id === roster.controller) marks.push('in control');
    return marks.length ? `${v.name} (${marks.join(', ')})` : v.name;
  });
  return `In this session: ${names.join(', ')}.`;
}

function show(state, detail) {
  if (state === 'refused') notice = detail;
  let text = WORDS[state];
  if (state === 'connected') text = connectedWords(detail);
  if (state === 'refused') text = NOTICES[detail] || `The computer refused the connection (${detail}).`;
  if (state === 'failed') text = detail;
  if (state === 'ended') text = notice ? NOTICES[notice] || `Disconnected (${notice}).` : 'The connection has ended.';
  if (text) status.textContent = text;
  const over = state === 'ended' || state === 'failed' || state === 'idle';
  connect.disabled = !over;
  leave.hidden = over;
  // The form makes room for the screen while a session runs.
  form.hidden = !over;
  if (state === 'connected') showChoices();
  if (over) reset();
}

function reset() {
  video.hidden = true;
  video.srcObject = null;
  rosterLine.hidden = true;
  displayChoice.hidden = true;
  extraChoice.hidden = true;
  qualityChoice.hidden = true;
  qualitySelect.value = 'auto';
  sound.hidden = true;
  setSound(false);
  extraScreens.replaceChildren();
  inputDisplay = null;
  held.buttons.clear();
  held.keys.clear();
}

// ---- host messages ----

function hostMessage(m) {
  if (m.t === 'roster') {
    rosterLine.textContent = rosterWords(m);
    rosterLine.hidden = false;
  } else if (m.t === 'display') {
    showChoices();
  } else if (m.t === 'screens') {
    showSlots(m.slots || []);
  } else if (m.t === 'quality-info' && ['auto', 'best', 'fast'].includes(m.mode)) {
    // The mode the computer sends with, which may follow another viewer's choice.
    qualitySelect.value = m.mode;
  }
}

function displayName(d) {
  return d.id === 0 ? 'All screens' : d.name || `Screen ${d.id}`;
}

function showChoices() {
  const hello = session && session.hello;
  if (!hello) return;
  const displays = session.displays();
  displayChoice.hidden = !session.offers('displays');
  displaySelect.replaceChildren(
    ...displays.map((d) => {
      const o = document.createElement('option');
      o.value = String(d.id);
      o.textContent = displayName(d);
      o.selected = d.id === hello.display;
      return o;
    }),
  );
  // Further screens: every real display but the one shown.
  const wanted = new Set(session.slots.map((s) => s.id));
  const others = displays.filter((d) => d.id !== 0 && d.id !== hello.display);
  extraChoice.hidden = !session.offers('multiscreen') || hello.display === 0 || others.length === 0;
  extrasBox.replaceChildren(
    ...others.map((d) => {
      const label = document.createElement('label');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.value = String(d.id);
      box.checked = wanted.has(d.id);
      box.addEventListener('change', askExtras);
      label.append(box, ` ${displayName(d)}`);
      return label;
    }),
  );
  qualityChoice.hidden = !session.offers('quality');
  sound.hidden = !session.offers('audio');
}

function askExtras() {
  const ids = [...extrasBox.querySelectorAll('input:checked')].map((b) => Number(b.value));
  session.command({ t: 'screens', ids });
}

qualitySelect.addEventListener('change', () => {
  if (session) session.command({ t: 'quality', text: qualitySelect.value });
});

displaySelect.addEventListener('change', () => {
  if (session) session.command({ t: 'display', id: Number(displaySelect.value) });
});

// One video per extra track that shows a display, by its media ID.
function showSlots(slots) {
  const keep = new Set(slots.map((s) => s.mid));
  for (const v of [...extraScreens.children]) if (!keep.has(v.dataset.mid)) v.remove();
  for (const slot of slots) {
    let v = extraScreens.querySelector(`video[data-mid="${CSS.escape(slot.mid)}"]`);
    if (!v) {
      v = document.createElement('video');
      v.autoplay = true;
      v.muted = true;
      v.playsInline = true;
      v.tabIndex = 0;
      v.dataset.mid = slot.mid;
      v.srcObject = session.tracks[slot.mid] || null;
      extraScreens.append(v);
      driveWith(v, () => Number(v.dataset.display));
      v.play().catch(() => {});
    }
    v.dataset.display = String(slot.id);
    v.title = displayName(session.displays().find((d) => d.id === slot.id) || { id: slot.id });
  }
  showChoices();
}

// ---- mouse and keyboard ----

// Mouse and keyboard over `element` go to the computer; `display()` names
// the display the element shows when it is an extra screen (null: the main
// picture, which input follows unless told otherwise).
function driveWith(element, display) {
  const position = (e, clamp = false) =>
    pointerPosition(
      e.clientX,
      e.clientY,
      element.getBoundingClientRect(),
      { width: element.videoWidth, height: element.videoHeight },
      clamp,
    );
  // Input refers to this element's display from now on.
  const aim = () => {
    const id = display();
    if (id === inputDisplay) return;
    inputDisplay = id;
    session.command({ t: 'focus', id: id === null ? session.hello.display : id });
  };
  const live = () => session && session.hello && !session.closed;

  element.addEventListener('mousemove', (e) => {
    if (!live()) return;
    const p = position(e, held.buttons.size > 0);
    if (!p) return;
    aim();
    session.command(moveMessage(p));
  });
  element.addEventListener('mousedown', (e) => {
    if (!live()) return;
    e.preventDefault();
    element.focus();
    const p = position(e);
    const m = p && buttonMessage(e.button, true, p, e.detail, modifierMask(e));
    if (!m) return;
    aim();
    held.buttons.add(e.button);
    session.command(m);
  });
  // A release counts wherever it happens once the press was on the picture.
  window.addEventListener('mouseup', (e) => {
    if (!live() || !held.buttons.has(e.button) || document.activeElement !== element) return;
    held.buttons.delete(e.button);
    const m = buttonMessage(e.button, false, position(e, true) || { x: 0, y: 0 }, 0, modifierMask(e));
    if (m) session.command(m);
  });
  element.addEventListener(
    'wheel',
    (e) => {
      if (!live()) return;
      e.preventDefault();
      const m = wheelMessage(e.deltaX, e.deltaY, e.deltaMode);
      if (!m) return;
      aim();
      session.command(m);
    },
    { passive: false },
  );
  const key = (down) => (e) => {
    if (!live()) return;
    const m = keyMessage(e.code, down);
    if (!m) return;
    // The computer's shortcuts, not the browser's.
    e.preventDefault();
    if (down) held.keys.add(e.code);
    else held.keys.delete(e.code);
    aim();
    session.command(m);
  };
  element.addEventListener('keydown', key(true));
  element.addEventListener('keyup', key(false));
  element.addEventListener('contextmenu', (e) => e.preventDefault());
  // Whatever is still held when the picture loses the keyboard lets go.
  element.addEventListener('blur', () => {
    if (!live() || (held.buttons.size === 0 && held.keys.size === 0)) return;
    held.buttons.clear();
    held.keys.clear();
    session.command(RELEASE);
  });
}

driveWith(video, () => null);

// ---- sound ----

// Plays the computer's sound: 48 kHz stereo PCM, 16 bits little-endian,
// one frame after the other.
class Player {
  constructor() {
    this.context = new AudioContext({ sampleRate: 48000 });
    this.next = 0;
  }

  play(bytes) {
    const frames = Math.floor(bytes.byteLength / 4);
    if (frames === 0) return;
    const samples = new DataView(bytes.buffer, bytes.byteOffset, frames * 4);
    const buffer = this.context.createBuffer(2, frames, 48000);
    const left = buffer.getChannelData(0);
    const right = buffer.getChannelData(1);
    for (let i = 0; i < frames; i++) {
      left[i] = samples.getInt16(i * 4, true) / 32768;
      right[i] = samples.getInt16(i * 4 + 2, true) / 32768;
    }
    const source = this.context.createBufferSource();
    source.buffer = buffer;
    source.connect(this.context.destination);
    // A little ahead, so that frames arriving unevenly still play in a row.
    const now = this.context.currentTime;
    if (this.next < now + 0.02 || this.next > now + 0.5) this.next = now + 0.06;
    source.start(this.next);
    this.next += buffer.duration;
  }

  close() {
    this.context.close().catch(() => {});
  }
}

function setSound(on) {
  sound.setAttribute('aria-pressed', String(on));
  sound.textContent = on ? 'Sound off' : 'Sound on';
  if (on && !player) player = new Player();
  if (!on && player) {
    player.close();
    player = null;
  }
}

sound.addEventListener('click', () => {
  const on = sound.getAttribute('aria-pressed') !== 'true';
  if (session && session.command({ t: 'audio', down: on })) setSound(on);
});

// ---- joining and leaving ----

form.addEventListener('submit', (e) => {
  e.preventDefault();
  if (session && !session.closed) return;
  notice = null;
  session = new SupportSession({
    apiKey: params.get('key') || undefined,
    ns: params.has('ns') ? params.get('ns') : undefined,
    device: params.has('device') ? { id: params.get('device'), key: params.get('devkey') || '' } : undefined,
    orderFallback: params.get('orderFallback') !== 'off',
    onState: show,
    onControl: hostMessage,
    onAudio: (bytes) => player && player.play(bytes),
    onTrack: (stream, mid, isMain) => {
      // Extra screens are shown by their slots ("screens").
      if (!isMain) {
        const v = extraScreens.querySelector(`video[data-mid="${CSS.escape(mid)}"]`);
        if (v && !v.srcObject) v.srcObject = stream;
        return;
      }
      video.srcObject = stream;
      video.hidden = false;
      video.play().catch(() => {});
    },
  });
  session.join(form.code.value, form.password.value);
});

leave.addEventListener('click', () => {
  if (session) session.leave().then(() => show('ended'));
});

window.addEventListener('pagehide', () => {
  if (session) session.leave();
});

// The mean colour of the middle of a picture as [r, g, b] ("main" or an
// extra screen's media ID), or null while it shows nothing.
function sample(which) {
  const v = which === 'main' ? video : extraScreens.querySelector(`video[data-mid="${CSS.escape(which)}"]`);
  if (!v || !v.videoWidth) return null;
  const canvas = document.createElement('canvas');
  canvas.width = 16;
  canvas.height = 16;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  g.drawImage(v, v.videoWidth / 4, v.videoHeight / 4, v.videoWidth / 2, v.videoHeight / 2, 0, 0, 16, 16);
  const data = g.getImageData(0, 0, 16, 16).data;
  const sum = [0, 0, 0];
  for (let i = 0; i < data.length; i += 4) for (let c = 0; c < 3; c++) sum[c] += data[i + c];
  return sum.map((s) => Math.round(s / (data.length / 4)));
}

function decodedFrames(v) {
  return v && v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality().totalVideoFrames : 0;
}

window.viewer = {
  snapshot: () => ({
    ...(session ? session.snapshot() : { state: 'idle' }),
    status: status.textContent,
    roster: session ? session.roster : null,
    rosterText: rosterLine.hidden ? '' : rosterLine.textContent,
    videoWidth: video.videoWidth,
    videoHeight: video.videoHeight,
    decodedFrames: decodedFrames(video),
    extraScreens: [...extraScreens.children].map((v) => ({
      mid: v.dataset.mid,
      display: Number(v.dataset.display),
      videoWidth: v.videoWidth,
      decodedFrames: decodedFrames(v),
    })),
    sound: sound.getAttribute('aria-pressed') === 'true',
  }),
  sample,
  session: () => session,
  // Raw frames on a data channel, for tests of the host's defences (see
  // SupportSession.raw and flood).
  raw: (label, data, binary) => Boolean(session && session.raw(label, data, binary)),
  flood: (label, frames, count, binary) => (session ? session.flood(label, frames, count, binary) : null),
};
