'use strict';
// Helpers for the local database server's own tests: an in-process server per test, JSON requests,
// and a server-sent-event reader on the node http client.

const http = require('node:http');
const { LocalDb } = require('./server');

async function startServer(t, options) {
  const db = new LocalDb(options);
  const port = await db.listen(0);
  const base = `http://127.0.0.1:${port}`;
  t.after(() => db.close());

  // body: a JSON value, or { raw: text } for a body sent as it stands.
  async function request(method, path, body, headers = {}) {
    const init = { method, headers: { ...headers } };
    if (body !== undefined) {
      init.body = body && typeof body === 'object' && 'raw' in body ? body.raw : JSON.stringify(body);
    }
    const res = await fetch(base + path, init);
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return { status: res.status, body: json, text, headers: res.headers };
  }

  // The header every admin call carries.
  const adminHeaders = { Authorization: `Bearer ${db.adminToken}` };

  async function admin(name, body, method = body === undefined ? 'GET' : 'POST') {
    const res = await request(method, `/__admin/${name}`, body, adminHeaders);
    if (res.status !== 200) throw new Error(`admin ${name}: ${res.status} ${res.text}`);
    return res.body;
  }

  async function signUp() {
    const res = await request('POST', '/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k', {
      returnSecureToken: true,
    });
    if (res.status !== 200) throw new Error(`sign-up: ${res.status} ${res.text}`);
    return res.body;
  }

  // Resolves when `check()` answers something truthy; polls the server, never waits on a timer alone.
  async function until(check, what) {
    for (let i = 0; i < 500; i += 1) {
      const value = await check();
      if (value) return value;
      await new Promise((resolve) => setImmediate(resolve));
    }
    throw new Error(`timed out waiting for ${what}`);
  }

  return { db, port, base, request, admin, adminHeaders, signUp, until };
}

// Opens a stream; answers { status, body (when refused), next(), ended }.
function openStream(base, path) {
  return new Promise((resolve, reject) => {
    const req = http.get(base + path, { headers: { Accept: 'text/event-stream' } }, (res) => {
      res.setEncoding('utf8');
      if (res.statusCode !== 200) {
        let text = '';
        res.on('data', (chunk) => {
          text += chunk;
        });
        res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(text) }));
        return;
      }
      const events = [];
      const waiters = [];
      let buffer = '';
      let ended = false;
      const flush = () => {
        while (waiters.length && (events.length || ended)) {
          waiters.shift()(events.length ? events.shift() : null);
        }
      };
      res.on('data', (chunk) => {
        buffer += chunk;
        let at;
        while ((at = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, at);
          buffer = buffer.slice(at + 2);
          const event = { event: '', data: undefined };
          for (const line of block.split('\n')) {
            const colon = line.indexOf(':');
            const field = line.slice(0, colon);
            const value = line.slice(colon + 1).replace(/^ /, '');
            if (field === 'event') event.event = value;
            if (field === 'data') event.data = JSON.parse(value);
          }
          events.push(event);
        }
        flush();
      });
      res.on('end', () => {
        ended = true;
        flush();
      });
      resolve({
        status: 200,
        // The next event, or null once the server has ended the stream.
        next: () => new Promise((r) => {
          waiters.push(r);
          flush();
        }),
        close: () => req.destroy(),
      });
    });
    req.on('error', reject);
  });
}

module.exports = { startServer, openStream };
