// A lossy, slow media path between the page and the host on this machine,
// in user space (the test machine's kernel may have no netem).
//
// Every UDP candidate either side learns of is replaced by a port of this
// relay, which passes each datagram on after `delayMs`, or drops it with
// probability `loss`. A relay port forwards what comes from anyone else to
// the candidate it stands for, and what comes from that candidate back to
// whoever spoke to it last; ICE takes the relay's addresses as the peers'
// own (peer-reflexive), so every pair either side can choose runs through
// here. TCP and IPv6 candidates are withheld.

import dgram from 'node:dgram';

export class LossyRelay {
  constructor({ loss, delayMs }) {
    this.loss = loss;
    this.delayMs = delayMs;
    this.ports = new Map(); // "ip port" of a real candidate -> relay socket
    this.passed = 0;
    this.dropped = 0;
  }

  // The relay port standing for the candidate at ip:port.
  async portFor(ip, port) {
    const key = `${ip} ${port}`;
    let entry = this.ports.get(key);
    if (!entry) {
      const socket = dgram.createSocket('udp4');
      entry = { socket, ready: null, last: null };
      entry.ready = new Promise((resolve, reject) => {
        socket.once('error', reject);
        // On the candidate's own address: its socket may answer only there.
        socket.bind(0, ip, () => resolve(socket.address().port));
      });
      socket.on('message', (data, from) => {
        const fromTarget = from.address === ip && from.port === port;
        if (!fromTarget) entry.last = { address: from.address, port: from.port };
        const to = fromTarget ? entry.last : { address: ip, port };
        if (!to) return;
        if (Math.random() < this.loss) {
          this.dropped += 1;
          return;
        }
        this.passed += 1;
        setTimeout(() => socket.send(data, to.port, to.address, () => {}), this.delayMs);
      });
      this.ports.set(key, entry);
    }
    return entry.ready;
  }

  figures() {
    return { passed: this.passed, dropped: this.dropped, ports: this.ports.size };
  }

  close() {
    for (const { socket } of this.ports.values()) socket.close();
    this.ports.clear();
  }
}

// Runs in the page before its own scripts: RTCPeerConnection with every
// candidate, both ways, turned into the relay's. `portFor(ip, port)` is the
// binding that answers the relay port.
export function lossyPageScript() {
  const Native = window.RTCPeerConnection;
  // "candidate:<foundation> <component> <transport> <priority> <ip> <port> typ ..."
  const rewrite = async (line) => {
    const fields = line.split(' ');
    if (fields.length < 8) return null;
    if (fields[2].toLowerCase() !== 'udp') return null;
    if (!/^[0-9.]+$/.test(fields[4])) return null;
    fields[5] = String(await window.__lossyPortFor(fields[4], Number(fields[5])));
    return fields.join(' ');
  };
  const rewriteSdp = async (sdp) => {
    const lines = sdp.split('\r\n');
    const out = [];
    for (const l of lines) {
      if (!l.startsWith('a=candidate:')) {
        out.push(l);
        continue;
      }
      const c = await rewrite(l.slice(2));
      if (c) out.push(`a=${c}`);
    }
    return out.join('\r\n');
  };
  class LossyPeerConnection extends Native {
    set onicecandidate(handler) {
      super.onicecandidate = !handler
        ? handler
        : (e) => {
            if (!e.candidate || !e.candidate.candidate) {
              handler(e);
              return;
            }
            const { sdpMid, sdpMLineIndex } = e.candidate;
            rewrite(e.candidate.candidate).then((candidate) => {
              if (candidate) handler({ candidate: { candidate, sdpMid, sdpMLineIndex } });
            });
          };
    }

    get onicecandidate() {
      return super.onicecandidate;
    }

    async addIceCandidate(c) {
      if (c && c.candidate) {
        const candidate = await rewrite(c.candidate);
        if (!candidate) return undefined;
        return super.addIceCandidate({ ...c, candidate });
      }
      return super.addIceCandidate(c);
    }

    async setRemoteDescription(d) {
      return super.setRemoteDescription({ type: d.type, sdp: await rewriteSdp(d.sdp) });
    }
  }
  window.RTCPeerConnection = LossyPeerConnection;
}
