// The test viewer: answers the host's offer, trickles ICE both ways, shows
// every video track and talks on the host's data channels.
//
// Each offer gets a fresh connection, so one page serves several sessions.
// Signalling goes through the driver's loopback relay: the page posts to
// /send/host and long-polls /recv/page. Besides "offer" and "ice", the host
// side may send "page-send" (send a text or a binary patterned message on a
// channel) and "page-close". The driver reads window.viewer.snapshot().

const report = { state: {}, channels: {}, tracks: {}, sends: [], errors: [], answered: false };
const channels = {};
const videos = {};

// The same rolling checksum as the host test uses.
function checksum(bytes) {
  let s = 0;
  for (const b of bytes) s = (Math.imul(s, 31) + b) >>> 0;
  return s;
}

function pattern(size, seed) {
  const a = new Uint8Array(size);
  for (let i = 0; i < size; i++) a[i] = (i * 7 + seed) & 255;
  return a;
}

async function post(to, message) {
  await fetch(`/send/${to}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(message),
  });
}

let pc = null;
let generation = 0;

// A fresh connection for each offer, so that one page serves several
// sessions in a row.
function newConnection() {
  if (pc) pc.close();
  for (const key of Object.keys(channels)) delete channels[key];
  for (const key of Object.keys(videos)) delete videos[key];
  document.getElementById('videos').replaceChildren();
  Object.assign(report, { state: {}, channels: {}, tracks: {}, sends: [], errors: [], answered: false });
  report.firstFrameAt = null;
  pc = new RTCPeerConnection({ iceServers: [] });
  const current = ++generation;

  pc.onicecandidate = (e) => {
    if (!e.candidate || !e.candidate.candidate) return;
    post('host', {
      t: 'ice',
      candidate: e.candidate.candidate,
      sdpMid: e.candidate.sdpMid,
      sdpMLineIndex: e.candidate.sdpMLineIndex,
    });
  };
  pc.oniceconnectionstatechange = () => { report.state.ice = pc.iceConnectionState; };
  pc.onconnectionstatechange = () => { report.state.connection = pc.connectionState; };

  pc.ontrack = (e) => {
    const mid = e.transceiver.mid;
    const video = document.createElement('video');
    video.autoplay = true;
    video.muted = true;
    video.playsInline = true;
    video.srcObject = new MediaStream([e.track]);
    document.getElementById('videos').appendChild(video);
    videos[mid] = video;
    report.tracks[mid] = { mid, stream: e.streams[0] ? e.streams[0].id : null };
    video.play().catch((err) => report.errors.push(`play ${mid}: ${err}`));
    // When the first picture of any track was shown (page clock, ms).
    video.requestVideoFrameCallback(() => {
      if (current === generation && report.firstFrameAt === null) report.firstFrameAt = performance.now();
    });
  };

  pc.ondatachannel = (e) => {
    const ch = e.channel;
    ch.binaryType = 'arraybuffer';
    channels[ch.label] = ch;
    const r = {
      label: ch.label,
      ordered: ch.ordered,
      maxRetransmits: ch.maxRetransmits,
      state: ch.readyState,
      received: [],
    };
    report.channels[ch.label] = r;
    ch.onopen = () => { r.state = 'open'; };
    ch.onclose = () => { r.state = 'closed'; };
    ch.onmessage = (m) => {
      if (typeof m.data === 'string') {
        r.received.push({ binary: false, size: m.data.length, text: m.data.slice(0, 300) });
      } else {
        const bytes = new Uint8Array(m.data);
        r.received.push({ binary: true, size: bytes.length, checksum: checksum(bytes) });
      }
    };
  };
}

async function handle(m) {
  try {
    if (m.t === 'offer') {
      newConnection();
      report.offerAt = performance.now();
      await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      await post('host', { t: 'answer', sdp: answer.sdp });
      report.answered = true;
    } else if (m.t === 'ice') {
      await pc.addIceCandidate({ candidate: m.candidate, sdpMid: m.sdpMid, sdpMLineIndex: m.sdpMLineIndex });
    } else if (m.t === 'page-send') {
      const ch = channels[m.label];
      const entry = { label: m.label, binary: m.text === undefined, size: 0, ok: false };
      try {
        if (!ch) throw new Error('no such channel');
        if (m.text !== undefined) {
          entry.size = m.text.length;
          ch.send(m.text);
        } else {
          entry.size = m.size;
          ch.send(pattern(m.size, m.seed || 0));
        }
        entry.ok = true;
      } catch (err) {
        entry.error = String(err.name || err);
      }
      report.sends.push(entry);
    } else if (m.t === 'page-close') {
      pc.close();
      report.state.connection = 'closed';
    }
  } catch (err) {
    report.errors.push(`${m.t}: ${err}`);
  }
}

async function pollLoop() {
  document.getElementById('status').textContent = 'waiting for the host';
  for (;;) {
    try {
      const response = await fetch('/recv/page?timeout=2000');
      const messages = await response.json();
      for (const m of messages) await handle(m);
    } catch (err) {
      report.errors.push(`relay: ${err}`);
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}

// The colour [r, g, b] at the middle of the picture a video shows now.
const sampler = document.createElement('canvas');
sampler.width = sampler.height = 1;
function centrePixel(video) {
  const ctx = sampler.getContext('2d', { willReadFrequently: true });
  const w = video.videoWidth, h = video.videoHeight;
  ctx.drawImage(video, Math.floor(w / 2), Math.floor(h / 2), 1, 1, 0, 0, 1, 1);
  const d = ctx.getImageData(0, 0, 1, 1).data;
  return [d[0], d[1], d[2]];
}

async function snapshot() {
  const stats = pc ? await pc.getStats() : new Map();
  const tracks = JSON.parse(JSON.stringify(report.tracks));
  stats.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video' && tracks[s.mid]) {
      Object.assign(tracks[s.mid], {
        framesDecoded: s.framesDecoded || 0,
        frameWidth: s.frameWidth || 0,
        frameHeight: s.frameHeight || 0,
        packetsLost: s.packetsLost || 0,
        nackCount: s.nackCount || 0,
        pliCount: s.pliCount || 0,
        codec: s.codecId ? (stats.get(s.codecId) || {}).mimeType : undefined,
      });
    }
  });
  for (const [mid, video] of Object.entries(videos)) {
    if (!tracks[mid]) continue;
    tracks[mid].videoWidth = video.videoWidth;
    tracks[mid].videoHeight = video.videoHeight;
    if (video.videoWidth > 0) tracks[mid].centre = centrePixel(video);
  }
  return {
    ...report,
    tracks,
    maxMessageSize: pc && pc.sctp ? pc.sctp.maxMessageSize : null,
    now: performance.now(),
  };
}

window.viewer = { snapshot };
pollLoop();
