// The viewer page: the support-code and password form, the session's state
// in words, and the computer's main screen in the video element. The
// protocol lives in session.mjs.
//
// Settings come from the page's address: ?ns=<database namespace>&key=<API
// key> (both optional). window.viewer.snapshot() tells a test driver what
// the session saw.

import { SupportSession } from './session.mjs';

const params = new URLSearchParams(location.search);
const form = document.getElementById('join');
const status = document.getElementById('status');
const video = document.getElementById('screen');
const leave = document.getElementById('leave');
const connect = document.getElementById('connect');

const WORDS = {
  'signing-up': 'Connecting…',
  joining: 'Connecting…',
  waiting: 'Waiting for the computer…',
  answering: 'Checking the password…',
  answered: 'Checking the password…',
  verified: 'The computer knows the password. Waiting for the person at the computer to allow the connection…',
};
const NOTICES = {
  'auth-failed': 'The password is not right.',
  'guest-closed': 'The password is not accepted right now. Ask for a new one.',
  'screen-permission': 'The computer cannot show its screen.',
  'setup-required': 'The computer is not set up for connections.',
  'capture-failed': 'The computer could not start showing its screen.',
  busy: 'Someone else is connected to this computer.',
  declined: 'The person at the computer did not allow the connection.',
};

let session = null;
let notice = null;

function show(state, detail) {
  if (state === 'refused') notice = detail;
  let text = WORDS[state];
  if (state === 'refused') text = NOTICES[detail] || `The computer refused the connection (${detail}).`;
  if (state === 'failed') text = detail;
  if (state === 'ended') text = notice ? NOTICES[notice] || `Disconnected (${notice}).` : 'The connection has ended.';
  if (text) status.textContent = text;
  const over = state === 'ended' || state === 'failed' || state === 'idle';
  connect.disabled = !over;
  leave.hidden = over;
  if (over) {
    video.hidden = true;
    video.srcObject = null;
  }
}

form.addEventListener('submit', (e) => {
  e.preventDefault();
  if (session && !session.closed) return;
  notice = null;
  session = new SupportSession({
    apiKey: params.get('key') || undefined,
    ns: params.has('ns') ? params.get('ns') : undefined,
    onState: show,
    onTrack: (stream, mid) => {
      // The first track is the main screen; extra screens come later.
      if (video.srcObject) return;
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

window.viewer = {
  snapshot: () => ({
    ...(session ? session.snapshot() : { state: 'idle' }),
    status: status.textContent,
    videoWidth: video.videoWidth,
  }),
};
