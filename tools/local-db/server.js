#!/usr/bin/env node
'use strict';
// Local database server: an in-memory stand-in for the Realtime Database REST interface and the
// Identity Toolkit / Secure Token REST calls that the host's signalling client makes.
//
//   node tools/local-db/server.js [--port N] [--api-key K]... [--state FILE] [--max-data-bytes N]
//
// Binds to 127.0.0.1 only (port 0 or no --port: any free port), prints "port <N> admin-token <T>" as
// the first line of stdout and keeps everything in memory; nothing survives the process (but see
// --state). SIGINT/SIGTERM
// stop it. --api-key K (repeatable) limits the accepted API keys to those given.
//
// --state FILE (or, without it, the environment variable LOCAL_DB_STATE) keeps the database and the
// accounts with their tokens in FILE, as a real service keeps them across its restarts: read at
// start (a missing file is an empty state; one that cannot be read stops the server), written again
// before the reply of every request that changed them (to FILE.tmp, then renamed over FILE), so a
// server killed at any moment leaves either the old or the new state, and never loses a change it
// has answered. Sign-in API keys, fail/stall/redirect rules, settings, the Google stand-in, the
// request log and open streams are not kept; the admin token is new with every start. A request
// whose change cannot be written is answered 500 and its change (accounts and tokens included) is
// not made.
//
// --max-data-bytes N (default 64 MiB) bounds the data of all namespaces together, measured as JSON
// text: a write that would leave more is refused with 400 {"error":"Data to write exceeds the maximum
// size that can be modified with a single request."}; writes that shrink the data always pass. The
// request log keeps a body of more than 1 MiB by its size only, and at most 32 MiB of bodies.
//
// Only this machine may talk to it: a request whose Host header names anything but 127.0.0.1,
// localhost or [::1] (any port) is refused with 403, so a web page that rebinds its own name to the
// loopback address cannot reach it.
//
// Client settings that land on this server (P = the printed port):
//   databaseURL  http://127.0.0.1:P            (any "ns" value selects its own, separate tree)
//   authBase     http://127.0.0.1:P/identitytoolkit.googleapis.com
// Sign-in calls: an optional prefix of one path segment, then exactly "/v1/<call>" (no empty segments):
//   POST [/<prefix>]/v1/accounts:signUp?key=K              anonymous sign-up   (Identity Toolkit)
//   POST [/<prefix>]/v1/accounts:signInWithPassword?key=K  password sign-in    (Identity Toolkit)
//   POST [/<prefix>]/v1/token?key=K                        token refresh       (Secure Token)
// A client that derives the token endpoint by replacing "/identitytoolkit.googleapis.com" in its
// authBase with "/securetoken.googleapis.com" and appending "/v1/token" therefore posts the refresh
// to http://127.0.0.1:P/securetoken.googleapis.com/v1/token, which is served here too; a path with a
// doubled slash is not. A missing key is refused with 403; a key outside the --api-key list (or the
// admin setting apiKeys) with the services' 400 "API key not valid" body; without such a list any
// non-empty key is accepted.
// Anonymous sign-up only: a sign-up that carries an e-mail or password is refused with
// "OPERATION_NOT_ALLOWED"; password accounts are made through the admin API. Refusals carry the
// services' reasons (EMAIL_NOT_FOUND, INVALID_PASSWORD, USER_DISABLED, INVALID_REFRESH_TOKEN,
// TOKEN_EXPIRED after a revocation, ...). ID tokens live 3600 s unless configured, on the real clock.
//
// Google sign-in of an installed application (the stand-in in lib/google.js):
//   GET  /o/oauth2/v2/auth?client_id&redirect_uri&response_type=code&code_challenge&
//        code_challenge_method=S256&state...   a known client, a redirect_uri "http://127.0.0.1:<port>",
//        S256 and a challenge, else 400; then the next consent (allow by default) answers 302 to
//        <redirect_uri>/?state=..&code=..&scope=.. for the Google account added last, or with
//        error=access_denied (also when there is no account)
//   POST /token (form)  grant_type=authorization_code, the code (good once), client_id and
//        client_secret, the same redirect_uri, and a code_verifier whose SHA-256 is the challenge:
//        {access_token, expires_in, scope, token_type, id_token}; else 400 invalid_grant (401
//        invalid_client for a wrong client)
//   POST [/<prefix>]/v1/accounts:signInWithIdp?key=K  {postBody: "id_token=..&providerId=google.com"
//        or "access_token=..", requestUri, returnSecureToken, returnIdpCredential} with Google tokens
//        from /token: the Google user of that e-mail (made at its first sign-in) with federatedId,
//        providerId, localId, email, emailVerified, displayName, fullName, idToken, refreshToken,
//        expiresIn (text), rawUserInfo (JSON text), kind; other tokens
//        get 400 INVALID_IDP_RESPONSE. Its refresh token works with the token refresh call.
//
// Database: GET/PUT/POST/PATCH/DELETE <path>.json?ns=..&auth=<ID token>
//   GET answers the value or null; shallow=true answers an object's keys mapped to true. PUT answers
//   the stored value, POST {"name": <push key>}, PATCH the members as written, DELETE null.
//   {".sv":"timestamp"} anywhere in a body is the server time in milliseconds (clock offset
//   included); the "Date" header of every reply is on that clock too. PATCH members may be paths ("a/b"); null deletes. A bare top-level value is allowed.
//   Null and empty objects are never stored (writing them deletes, emptied parents vanish); lists are
//   stored with index keys. Any key the database allows is stored as it is ("__proto__" too). A value
//   is stored at most 32 keys below the root (its path included); a write reaching deeper is refused
//   with 400 {"error":"Invalid data; the data would be nested more than 32 levels deep."} before
//   anything is stored. Errors: 400 {"error":"Invalid data; ..."} / {"error":"Invalid path: ..."},
//   401 {"error":"Permission denied"}, 401 {"error":"Auth token is expired"} for an expired or
//   revoked ID token, 401 {"error":"Could not parse auth token."} for one this server never issued.
// Streaming: GET with "Accept: text/event-stream" answers 200 and server-sent events:
//   put {"path":"/","data":<value>} at once; put/patch {"path":<relative>,"data":..} for every change
//   of the watched node (a PATCH at or below it stays a patch with its member keys, a write above it
//   becomes a put at "/"); keep-alive (data null) every 30 s unless configured otherwise;
//   cancel (data null) and the end of the stream when the watcher loses read access;
//   auth_revoked (data "credential is no longer valid") and the end when its ID token expires or is
//   revoked. A refused opening answers 401 (or a fail rule's status) with the error body instead.
//
// Access rules (writer = the account of the request's ID token):
//   | path                          | read                           | write                                   |
//   |-------------------------------|--------------------------------|-----------------------------------------|
//   | without a valid auth token    | refused                        | refused                                 |
//   | hosts/<id>, shares/<code>     | any account                    | refused when the stored `owner` is      |
//   |                               |                                | another account, or the written record  |
//   |                               |                                | names an owner other than the writer    |
//   | sessions/<id>,                | refused for any account but    | the same, for writes at or above the    |
//   | shareSessions/<code> (the     | the owner of hosts/<id> /      | tree node                               |
//   | tree node, or above it)       | shares/<code> while it has one |                                         |
//   | sessions/<id>/<sid>/...       | any account                    | any account, but see viewer records     |
//   | linkRequests/<id> (at, below  | only the owner of hosts/<id>   | only the owner of hosts/<id>            |
//   | or above the node)            | (none without an owner)        |                                         |
//   | links/<id> (at, below or      | only the owner of hosts/<id>   | removing: only that owner; creating     |
//   | above the node)               |                                | (where none stands): any account, when  |
//   |                               |                                | the record's `token` is that of         |
//   |                               |                                | linkRequests/<id>, its `until` is still |
//   |                               |                                | ahead on the server clock, and `email`  |
//   |                               |                                | is the writer's own; changing a standing|
//   |                               |                                | link: nobody                            |
//   | everything else               | any account                    | any account                             |
//   Viewer records (sessions/<id>/<sid>/viewer, shareSessions/<code>/<sid>/viewer): a write that leaves
//   one changed is refused unless its `provider` and `email` (each when stated) are the writer's own
//   (the ID token's sign-in provider and e-mail), and a "google.com" record under sessions/<id> is
//   refused unless the writer's e-mail is the one of links/<id>. The host lets an owner sign in on the
//   strength of that provider and of the linked e-mail: a production database needs these rules and
//   the link rules too.
//   Refusals answer 401 {"error":"Permission denied"}.
//
// Admin API for tests (JSON in and out; "ns" defaults to the empty namespace; paths like "a/b"). Every
// admin call carries "Authorization: Bearer <T>" with the token printed at start (401 otherwise); its
// replies carry no CORS headers and its preflights are refused, so no web page can use it.
//   POST /__admin/reset                 {}  all data, accounts, tokens, fail/stall rules, settings and
//                                       the request log back to the start; open streams are closed
//   GET  /__admin/tree?ns=&path=        the value at path (whole tree by default), rules bypassed
//   POST /__admin/set                   {path, value, ns}  write directly (rules bypassed; streams hear it)
//   POST /__admin/accounts              {email, password, disabled?} -> {localId, email}
//                                       {email, provider: "google.com"} -> {localId, email, idToken,
//                                       refreshToken}: a Google user, signed in at once
//   POST /__admin/google-client         {id, secret}  a Google OAuth client of an installed application
//   POST /__admin/google-account        {email, emailVerified?, name?} -> {sub}  a Google test account;
//                                       the consent signs in the one added last
//   POST /__admin/google-consent        {consent: "allow" | "deny"}  the answer of the next consent
//                                       screen (afterwards "allow" again)
//   POST /__admin/revoke                {uid}  refresh and ID tokens issued so far are refused
//   POST /__admin/expire                {uid?} ID tokens (of uid, or all) expire now
//   POST /__admin/config                {keepAliveMs?, tokenLifetimeS?, clockOffsetMs?, apiKeys?} -> the
//                                       settings (apiKeys: the accepted API keys, null for any)
//   POST /__admin/fail                  {path, method?, status, times?, subtree?, body?, rawBody?, message?}
//                                       -> {id}  answer matching requests with status (times: that many,
//                                       default always); body replaces the default error body; rawBody
//                                       (a text) is sent as it is, as text/plain, in its place; message is
//                                       the reason text of a sign-in error
//   POST /__admin/stall                 {path, method?, ms?, times?, subtree?} -> {id}  hold matching
//                                       requests for ms (default: until released); a held request whose
//                                       client has gone is dropped unprocessed
//   POST /__admin/redirect              {path, method?, times?, subtree?, location?} -> {id}  answer
//                                       matching requests (streams too) with 307 and a Location: by
//                                       default the same path on this server without the query
//   POST /__admin/release               {id?}  let the requests held by a stall rule (or all) go on and
//                                       remove that rule (or all stall rules)
//   POST /__admin/clear-rules           {}  remove every fail, redirect and stall rule (held requests go on)
//   POST /__admin/close-streams         {path?, ns?}  end open streams (at path, or all) from the server
//   GET  /__admin/state                 open streams, held requests (gone: their client left), rules
//                                       and settings
//   GET  /__admin/requests              log of requests: {seq, method, target, query (item names in
//                                       order), ns, stream, body (secrets left out), status}
// A rule's path is a database path ("hosts/D1", "" for the root) or one of the sign-in calls
// "accounts:signUp", "accounts:signInWithPassword", "token"; subtree=true also matches paths below
// (with "" every database call).

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { Accounts, AuthError } = require('./lib/accounts');
const { GoogleStandIn, GoogleInputError } = require('./lib/google');
const data = require('./lib/data');
const rules = require('./lib/rules');
const viewerFiles = require('./lib/viewer-files');

const MAX_BODY_BYTES = 16 * 1024 * 1024;
const DEFAULT_MAX_DATA_BYTES = 64 * 1024 * 1024;
// JSON texts nested deeper than this are not parsed at all; no request needs more.
const MAX_PARSE_DEPTH = data.MAX_DEPTH + 8;
const MAX_LOGGED_REQUESTS = 10000;
// The request log keeps at most this many bytes of bodies; a larger body is logged by its size.
const MAX_LOGGED_BODY_BYTES = 1024 * 1024;
const MAX_LOG_BYTES = 32 * 1024 * 1024;
const TOO_LARGE = 'Data to write exceeds the maximum size that can be modified with a single request.';
const DEFAULT_KEEP_ALIVE_MS = 30000;
const PERMISSION_DENIED = 'Permission denied';
const AUTH_CALLS = ['accounts:signUp', 'accounts:signInWithPassword', 'accounts:signInWithIdp'];
const SECRET_MEMBERS = new Set(['password', 'refresh_token', 'refreshToken', 'idToken', 'postBody']);
const LOOPBACK_NAMES = new Set(['127.0.0.1', 'localhost', '[::1]']);
const ADMIN_PREFIX = '/__admin/';
// Sign-in calls: an optional prefix of one path segment, then exactly /v1/<call>.
const AUTH_ROUTE = /^(?:\/[^/]+)?\/v1\/(accounts:signUp|accounts:signInWithPassword|accounts:signInWithIdp|token)$/;
const INVALID_API_KEY = 'API key not valid. Please pass a valid API key.';

class Denied extends Error {}

class BodyTooLarge extends Error {}

// A change that could not be written to the state file, and so was not made.
class NotSaved extends Error {}

// A change that would take the data beyond the server's bound.
class TooLarge extends Error {}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY_BYTES) chunks.push(chunk);
    });
    req.on('end', () => (size > MAX_BODY_BYTES ? reject(new BodyTooLarge()) : resolve(Buffer.concat(chunks))));
    req.on('error', reject);
  });
}

// The parsed value, or null for a text that is no JSON or nests deeper than any request needs.
function parseJson(text) {
  if (data.textDepth(text) > MAX_PARSE_DEPTH) return null;
  try {
    return { value: JSON.parse(text) };
  } catch {
    return null;
  }
}

function redact(value) {
  if (!data.isObject(value)) return value;
  const out = {};
  for (const [key, item] of Object.entries(value)) data.put(out, key, SECRET_MEMBERS.has(key) ? '<secret>' : item);
  return out;
}

function identityError(status, reason) {
  return { error: { code: status, message: reason, errors: [{ message: reason, domain: 'global', reason: 'invalid' }] } };
}

// The services' answer to a key they do not know.
function invalidKeyError(service) {
  return {
    error: {
      code: 400,
      message: INVALID_API_KEY,
      errors: [{ message: INVALID_API_KEY, domain: 'global', reason: 'badRequest' }],
      status: 'INVALID_ARGUMENT',
      details: [
        {
          '@type': 'type.googleapis.com/google.rpc.ErrorInfo',
          reason: 'API_KEY_INVALID',
          domain: 'googleapis.com',
          metadata: { service },
        },
      ],
    },
  };
}

// Whether a request comes from no web page or from one of this server's own (its Origin, when it
// sends one, is this server's).
function sameOrigin(req) {
  const origin = req.headers.origin;
  if (origin === undefined) return true;
  return typeof origin === 'string' && origin.toLowerCase() === `http://${String(req.headers.host).toLowerCase()}`;
}

// Whether a Host header names this machine: 127.0.0.1, localhost or [::1], with any port.
function loopbackHost(header) {
  if (typeof header !== 'string') return false;
  const match = /^(\[[^\]]*\]|[^:]*)(?::\d+)?$/.exec(header.trim());
  return Boolean(match) && LOOPBACK_NAMES.has(match[1].toLowerCase());
}

function secureTokenError(status, reason) {
  return { error: { code: status, message: reason, status: 'INVALID_ARGUMENT' } };
}

const DATABASE_ERRORS = {
  400: 'Bad request',
  401: PERMISSION_DENIED,
  403: PERMISSION_DENIED,
  404: 'Not found',
  429: 'Too many requests',
  500: 'Internal server error',
  503: 'Service unavailable',
};

function relative(base, keys) {
  return `/${keys.slice(base.length).join('/')}`;
}

// The event a stream at `keys` gets for a change `op` whose result is `root` (`value` at the stream).
function eventFor(keys, op, root, value) {
  if (op.kind === 'patch') {
    if (data.isPrefix(keys, op.base)) {
      const members = {};
      for (const m of op.members) data.put(members, m.name, data.output(data.getIn(root, m.keys)));
      return ['patch', { path: relative(keys, op.base), data: members }];
    }
    if (op.members.some((m) => data.isPrefix(m.keys, keys))) {
      return ['put', { path: '/', data: data.output(value) }];
    }
    const members = {};
    for (const m of op.members) {
      if (data.isPrefix(keys, m.keys)) data.put(members, m.keys.slice(keys.length).join('/'), data.output(data.getIn(root, m.keys)));
    }
    return ['patch', { path: '/', data: members }];
  }
  if (data.isPrefix(keys, op.keys)) {
    return ['put', { path: relative(keys, op.keys), data: data.output(data.getIn(root, op.keys)) }];
  }
  return ['put', { path: '/', data: data.output(value) }];
}

// Rule paths: sign-in call names as given; database paths without surrounding slashes or ".json".
function ruleTarget(path) {
  const text = String(path ?? '').replace(/\.json$/, '');
  if (AUTH_CALLS.includes(text) || text === 'token') return { kind: 'auth', path: text };
  return { kind: 'db', path: text.split('/').filter((k) => k.length > 0).join('/') };
}

class LocalDb {
  // apiKeys: the accepted API keys (none given: any non-empty key).
  // viewerDir: the folder of the viewer page served under /viewer/ (default: tools/viewer).
  // stateFile: where the database and the accounts are kept (none: in memory only); throws when it
  // exists and cannot be read back.
  // maxDataBytes: the most data (as JSON text, all namespaces together) that writes may leave.
  constructor({
    apiKeys = null,
    viewerDir = path.join(__dirname, '..', 'viewer'),
    stateFile = null,
    maxDataBytes = DEFAULT_MAX_DATA_BYTES,
  } = {}) {
    if (!(Number.isSafeInteger(maxDataBytes) && maxDataBytes > 0)) throw new Error('the data bound must be a whole number of bytes above 0');
    this.viewerDir = viewerDir;
    this.stateFile = stateFile;
    this.maxDataBytes = maxDataBytes;
    this.savedState = null;
    this.startApiKeys = apiKeys && apiKeys.length ? [...apiKeys] : null;
    // Admin calls must carry this; it is printed with the port and changes with every run.
    this.adminToken = crypto.randomBytes(24).toString('base64url');
    this.accounts = new Accounts();
    this.google = new GoogleStandIn();
    this.pushIds = new data.PushIds();
    this.streams = new Set();
    this.held = [];
    this.nextId = 1;
    this.server = http.createServer((req, res) => {
      this.handle(req, res).catch((err) => this.internalError(res, err));
    });
    this.resetState();
    this.loadState();
  }

  resetState() {
    this.roots = new Map();
    this.accounts.reset();
    this.google.reset();
    this.failRules = [];
    this.redirectRules = [];
    this.stallRules = [];
    this.apiKeys = this.startApiKeys;
    this.clockOffsetMs = 0;
    this.keepAliveMs = DEFAULT_KEEP_ALIVE_MS;
    this.requests = [];
    this.requestSeq = 0;
    this.loggedBytes = 0;
  }

  // ---- state file

  stateText() {
    return JSON.stringify({ version: 1, roots: Object.fromEntries(this.roots), accounts: this.accounts.snapshot() });
  }

  loadState() {
    if (!this.stateFile) return;
    let text;
    try {
      text = fs.readFileSync(this.stateFile, 'utf8');
    } catch (err) {
      if (err.code === 'ENOENT') return;
      throw new Error(`cannot read the state file ${this.stateFile}: ${err.message}`);
    }
    try {
      this.restoreState(text);
    } catch {
      throw new Error(`${this.stateFile} is not a state file of this server`);
    }
    this.savedState = text;
  }

  // Puts the data and accounts of a state text back (none: empty); throws on anything else.
  restoreState(text) {
    const parsed = text === null ? { value: { version: 1, roots: {}, accounts: new Accounts().snapshot() } } : parseJson(text);
    const saved = parsed && parsed.value;
    if (!data.isObject(saved) || saved.version !== 1 || !data.isObject(saved.roots)) throw new Error('no state');
    const lifetimeS = this.accounts.lifetimeS;
    this.accounts.restore(saved.accounts);
    this.accounts.lifetimeS = lifetimeS;
    this.roots = new Map(Object.entries(saved.roots).filter(([, root]) => root !== null));
  }

  // Writes the state file when the state differs from what it holds; false when that failed.
  saveState() {
    if (!this.stateFile) return true;
    const temporary = `${this.stateFile}.tmp`;
    try {
      const text = this.stateText();
      if (text === this.savedState) return true;
      fs.writeFileSync(temporary, text, { mode: 0o600 });
      fs.renameSync(temporary, this.stateFile);
      this.savedState = text;
    } catch (err) {
      process.stderr.write(`local-db: cannot write the state file ${this.stateFile}: ${err.message}\n`);
      return false;
    }
    return true;
  }

  // The bytes of data kept in all namespaces, with `root` in place of namespace `ns`.
  dataBytes(ns, root) {
    let total = data.sizeOf(root);
    for (const [name, other] of this.roots) if (name !== ns) total += data.sizeOf(other);
    return total;
  }

  serverNow() {
    return Math.round(Date.now() + this.clockOffsetMs);
  }

  listen(port = 0) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', () => {
        this.server.off('error', reject);
        resolve(this.server.address().port);
      });
    });
  }

  close() {
    for (const stream of [...this.streams]) this.endStream(stream);
    for (const held of this.held.splice(0)) held.go(false);
    return new Promise((resolve) => {
      this.server.close(() => resolve());
      this.server.closeAllConnections();
    });
  }

  reset() {
    for (const stream of [...this.streams]) this.endStream(stream);
    this.releaseHeld(() => true);
    this.resetState();
  }

  // ---- HTTP entry

  async handle(req, res) {
    // On the server's own clock, so that "Date" and the server timestamps agree.
    res.setHeader('Date', new Date(this.serverNow()).toUTCString());
    if (!loopbackHost(req.headers.host)) {
      this.send(res, 403, { error: 'this server answers requests for 127.0.0.1, localhost or [::1] only' });
      return;
    }
    // Joined, not resolved: a target starting with "//" stays a path.
    let url;
    try {
      url = new URL(`http://127.0.0.1${req.url}`);
    } catch {
      this.send(res, 400, { error: 'Bad request' });
      return;
    }
    const pathname = url.pathname;
    if (viewerFiles.isViewerPath(pathname)) {
      viewerFiles.serve(req, res, pathname, this.viewerDir);
      return;
    }
    const admin = pathname.startsWith(ADMIN_PREFIX);
    if (admin) {
      // No CORS here: a web page may neither read nor preflight the admin API.
      if (!this.adminAllowed(req)) {
        this.send(res, 401, { error: 'the admin API needs the token printed at start' });
        return;
      }
    } else if (!sameOrigin(req)) {
      // No CORS: only the pages this server serves itself may call it from a browser.
      this.send(res, 403, { error: 'only pages of this server may call it' });
      return;
    }
    let body;
    try {
      body = await readBody(req);
    } catch (err) {
      if (err instanceof BodyTooLarge) this.send(res, 413, { error: 'Request too large' });
      return;
    }
    if (admin) {
      this.admin(req, res, url, pathname.slice(ADMIN_PREFIX.length), body);
      return;
    }
    if (req.method === 'GET' && pathname === '/o/oauth2/v2/auth') {
      const answer = this.google.authorize(url.searchParams);
      if (answer.status === 302) res.writeHead(302, { Location: answer.location, 'Cache-Control': 'no-store' });
      else res.writeHead(answer.status, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(answer.text || '');
      return;
    }
    if (req.method === 'POST' && pathname === '/token') {
      const answer = this.google.exchange(new URLSearchParams(body.toString('utf8')));
      this.send(res, answer.status, answer.body);
      return;
    }
    const route = this.route(pathname);
    if (!route) {
      this.send(res, 404, { error: 'Not found' });
      return;
    }
    route.pathname = pathname;
    const entry = this.logRequest(req, url, route, body);
    if (!(await this.gate(req, res, route, entry))) return;
    if (route.kind === 'db') this.databaseCall(req, res, url, route, body, entry);
    else this.authCall(req, res, url, route, body, entry);
  }

  route(pathname) {
    if (pathname.endsWith('.json')) {
      const raw = pathname.slice(0, -'.json'.length);
      try {
        const keys = data.splitPath(raw.split('/').map(decodeURIComponent).join('/'));
        return { kind: 'db', keys, target: keys.join('/') };
      } catch {
        return { kind: 'db', keys: null, target: raw.replace(/^\/+/, '') };
      }
    }
    let decoded;
    try {
      decoded = decodeURIComponent(pathname);
    } catch {
      return null;
    }
    const match = AUTH_ROUTE.exec(decoded);
    return match ? { kind: 'auth', name: match[1], target: match[1] } : null;
  }

  adminAllowed(req) {
    const given = Buffer.from(String(req.headers.authorization || ''));
    const wanted = Buffer.from(`Bearer ${this.adminToken}`);
    return given.length === wanted.length && crypto.timingSafeEqual(given, wanted);
  }

  logRequest(req, url, route, body) {
    const text = body.length > MAX_LOGGED_BODY_BYTES ? '' : body.toString('utf8');
    let logged;
    if (body.length > MAX_LOGGED_BODY_BYTES) {
      logged = `<${body.length} bytes>`;
    } else if (text.length > 0) {
      const parsed = parseJson(text);
      if (parsed) logged = route.kind === 'auth' ? redact(parsed.value) : parsed.value;
      else if (route.kind === 'auth') logged = redact(Object.fromEntries(new URLSearchParams(text)));
      else logged = text;
    }
    const entry = {
      seq: ++this.requestSeq,
      method: req.method,
      target: route.target,
      query: [...url.searchParams.keys()],
      ns: url.searchParams.get('ns'),
      stream: this.wantsStream(req),
      body: logged,
      status: null,
    };
    // What the entry's body costs the log; not part of the log's answer.
    Object.defineProperty(entry, 'bytes', { value: Math.min(body.length, MAX_LOGGED_BODY_BYTES) });
    this.requests.push(entry);
    this.loggedBytes += entry.bytes;
    while (this.requests.length > MAX_LOGGED_REQUESTS || this.loggedBytes > MAX_LOG_BYTES) {
      this.loggedBytes -= this.requests.shift().bytes;
    }
    return entry;
  }

  wantsStream(req) {
    return req.method === 'GET' && /text\/event-stream/i.test(req.headers.accept || '');
  }

  // Every JSON reply goes out here; a change the request made reaches the state file first, so an
  // answered change is never lost. A state that cannot be saved is answered as a server error, and
  // what the request changed (accounts and tokens too) goes back to what the file holds.
  send(res, status, value, entry) {
    if (!this.saveState()) {
      this.restoreState(this.savedState);
      status = 500;
      value = { error: 'Internal server error' };
    }
    if (entry) entry.status = status;
    if (res.headersSent || res.destroyed) return;
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-cache' });
    res.end(JSON.stringify(value === undefined ? null : value));
  }

  internalError(res, err) {
    process.stderr.write(`local-db: ${err && err.stack ? err.stack : err}\n`);
    try {
      this.send(res, 500, { error: 'Internal server error' });
    } catch (again) {
      process.stderr.write(`local-db: ${again && again.stack ? again.stack : again}\n`);
      res.destroy();
    }
  }

  // ---- fail and stall rules

  matchRule(list, method, route) {
    const target = route.target;
    const index = list.findIndex(
      (rule) =>
        rule.kind === route.kind &&
        (!rule.method || rule.method === method) &&
        (target === rule.path ||
          (rule.subtree && (rule.path === '' || target.startsWith(`${rule.path}/`)))),
    );
    if (index < 0) return null;
    const rule = list[index];
    if (rule.remaining !== null) {
      rule.remaining -= 1;
      if (rule.remaining <= 0) list.splice(index, 1);
    }
    return rule;
  }

  // Holds or fails the request as the rules say; false when the request is answered or abandoned.
  async gate(req, res, route, entry) {
    const stall = this.matchRule(this.stallRules, req.method, route);
    if (stall) {
      const held = { id: this.nextId++, rule: stall.id, method: req.method, target: route.target, gone: false };
      const onClose = () => {
        held.gone = true;
      };
      res.on('close', onClose);
      const proceed = await new Promise((resolve) => {
        held.go = (ok) => {
          clearTimeout(held.timer);
          const at = this.held.indexOf(held);
          if (at >= 0) this.held.splice(at, 1);
          resolve(ok);
        };
        if (stall.ms !== null) held.timer = setTimeout(() => held.go(true), stall.ms);
        this.held.push(held);
      });
      res.off('close', onClose);
      if (!proceed) {
        res.destroy();
        return false;
      }
      if (held.gone) {
        entry.status = 'dropped';
        return false;
      }
    }
    const redirect = this.matchRule(this.redirectRules, req.method, route);
    if (redirect) {
      const location = redirect.location ?? `http://${req.headers.host}${route.pathname}`;
      entry.status = 307;
      res.writeHead(307, { Location: location, 'Content-Type': 'application/json; charset=utf-8' });
      res.end(JSON.stringify({ error: 'moved' }));
      return false;
    }
    const fail = this.matchRule(this.failRules, req.method, route);
    if (fail && fail.rawBody !== null) {
      entry.status = fail.status;
      if (!res.headersSent && !res.destroyed) {
        res.writeHead(fail.status, { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-cache' });
        res.end(fail.rawBody);
      }
      return false;
    }
    if (fail) {
      let body = fail.body;
      if (body === undefined) {
        if (route.kind === 'db') body = { error: fail.message || DATABASE_ERRORS[fail.status] || 'Error' };
        else {
          const reason = fail.message || 'INTERNAL_ERROR';
          body = route.name === 'token' ? secureTokenError(fail.status, reason) : identityError(fail.status, reason);
        }
      }
      this.send(res, fail.status, body, entry);
      return false;
    }
    return true;
  }

  releaseHeld(which) {
    for (const held of this.held.filter(which)) held.go(true);
  }

  // ---- database

  databaseCall(req, res, url, route, body, entry) {
    const reply = (status, value) => this.send(res, status, value, entry);
    if (route.keys === null) return reply(400, { error: data.INVALID_PATH });
    const keys = route.keys;
    const ns = url.searchParams.get('ns') ?? '';
    const auth = url.searchParams.get('auth');
    let uid = null;
    if (auth) {
      const verdict = this.accounts.verifyIdToken(auth);
      if (verdict.error) return reply(401, { error: verdict.error });
      uid = verdict.uid;
    }
    const now = this.serverNow();
    try {
      switch (req.method) {
        case 'GET': {
          const root = this.roots.get(ns) ?? null;
          if (!rules.canRead(uid, root, keys)) return reply(401, { error: PERMISSION_DENIED });
          if (this.wantsStream(req)) {
            entry.status = 200;
            return this.openStream(res, ns, keys, uid, auth, root);
          }
          let value = data.getIn(root, keys);
          if (url.searchParams.get('shallow') === 'true' && data.isObject(value)) {
            value = Object.fromEntries(Object.keys(value).map((k) => [k, true]));
          }
          return reply(200, data.output(value));
        }
        case 'PUT': {
          const value = data.normalize(this.bodyValue(body), now, keys.length);
          this.commit(ns, uid, [{ keys, value }], { kind: 'set', keys });
          return reply(200, data.output(value));
        }
        case 'POST': {
          const value = data.normalize(this.bodyValue(body), now, keys.length + 1);
          const name = this.pushIds.next(now);
          const at = [...keys, name];
          this.commit(ns, uid, [{ keys: at, value }], { kind: 'set', keys: at });
          return reply(200, { name });
        }
        case 'PATCH': {
          const members = this.patchMembers(keys, this.bodyValue(body), now);
          this.commit(ns, uid, members, { kind: 'patch', base: keys, members });
          return reply(200, Object.fromEntries(members.map((m) => [m.given, data.output(m.value)])));
        }
        case 'DELETE':
          this.commit(ns, uid, [{ keys, value: null }], { kind: 'set', keys });
          return reply(200, null);
        default:
          return reply(405, { error: 'Method not allowed' });
      }
    } catch (err) {
      if (err instanceof data.DataError) return reply(400, { error: err.message });
      if (err instanceof Denied) return reply(401, { error: PERMISSION_DENIED });
      if (err instanceof NotSaved) return reply(500, { error: 'Internal server error' });
      if (err instanceof TooLarge) return reply(400, { error: TOO_LARGE });
      throw err;
    }
  }

  bodyValue(body) {
    const text = body.toString('utf8');
    // Deeper than any value that may be stored (a PATCH body and a server timestamp each add a level).
    if (data.textDepth(text) > data.MAX_DEPTH + 2) throw new data.DataError(data.TOO_DEEP);
    const parsed = parseJson(text);
    if (!parsed) throw new data.DataError(data.INVALID_DATA);
    return parsed.value;
  }

  patchMembers(base, value, now) {
    if (!data.isObject(value)) throw new data.DataError(data.INVALID_OBJECT);
    const members = Object.entries(value).map(([given, item]) => {
      const rel = data.splitPath(given, data.INVALID_OBJECT);
      if (rel.length === 0) throw new data.DataError(data.INVALID_OBJECT);
      const keys = [...base, ...rel];
      return { given, name: rel.join('/'), keys, value: data.normalize(item, now, keys.length) };
    });
    for (const a of members) {
      for (const b of members) {
        if (a !== b && data.isPrefix(a.keys, b.keys)) {
          throw new data.DataError(`Invalid data; path '/${a.name}' is an ancestor of '/${b.name}' in an update`);
        }
      }
    }
    return members;
  }

  // Applies the writes as one change, checks the rules and the data bound (unless `bypass`) and
  // tells the streams.
  commit(ns, uid, writes, op, bypass = false) {
    const before = this.roots.get(ns) ?? null;
    let after = before;
    for (const write of writes) {
      // Nothing is ever stored deeper than the depth limit, so removing it there changes nothing.
      if (write.value === null && write.keys.length > data.MAX_DEPTH) continue;
      after = data.setIn(after, write.keys, write.value);
    }
    const keys = writes.map((w) => w.keys);
    if (!bypass && !rules.canWrite(uid, before, after, keys, this.accounts.identity(uid), this.serverNow())) {
      throw new Denied();
    }
    if (!bypass && data.sizeOf(after) > data.sizeOf(before) && this.dataBytes(ns, after) > this.maxDataBytes) {
      throw new TooLarge();
    }
    const put = (root) => (root === null ? this.roots.delete(ns) : this.roots.set(ns, root));
    put(after);
    // Saved before anyone hears of it; a change the file cannot take is not made.
    if (!this.saveState()) {
      put(before);
      throw new NotSaved();
    }
    for (const stream of [...this.streams]) {
      if (stream.ns !== ns) continue;
      if (!rules.canRead(stream.uid, after, stream.keys)) {
        this.endStream(stream, 'cancel', null);
        continue;
      }
      const old = data.getIn(before, stream.keys);
      const now = data.getIn(after, stream.keys);
      if (data.deepEqual(old, now)) continue;
      const [event, payload] = eventFor(stream.keys, op, after, now);
      this.sendEvent(stream, event, payload);
    }
  }

  // ---- streams

  openStream(res, ns, keys, uid, token, root) {
    res.writeHead(200, {
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-cache',
      Connection: 'keep-alive',
    });
    const stream = { id: this.nextId++, ns, keys, uid, token, res };
    this.streams.add(stream);
    res.on('close', () => this.dropStream(stream));
    this.sendEvent(stream, 'put', { path: '/', data: data.output(data.getIn(root, keys)) });
    this.armKeepAlive(stream);
    this.checkAuth(stream);
  }

  sendEvent(stream, event, payload) {
    if (!stream.res.destroyed) stream.res.write(`event: ${event}\ndata: ${JSON.stringify(payload)}\n\n`);
  }

  endStream(stream, event, payload) {
    if (!this.streams.has(stream)) return;
    if (event) this.sendEvent(stream, event, payload);
    this.dropStream(stream);
    stream.res.end();
  }

  dropStream(stream) {
    clearInterval(stream.keepAlive);
    clearTimeout(stream.expiry);
    this.streams.delete(stream);
  }

  armKeepAlive(stream) {
    clearInterval(stream.keepAlive);
    stream.keepAlive = setInterval(() => this.sendEvent(stream, 'keep-alive', null), this.keepAliveMs);
  }

  // Ends the stream with auth_revoked once its ID token is no longer good; re-arms itself otherwise.
  checkAuth(stream) {
    if (!this.streams.has(stream)) return;
    clearTimeout(stream.expiry);
    if (this.accounts.verifyIdToken(stream.token).error) {
      this.endStream(stream, 'auth_revoked', 'credential is no longer valid');
      return;
    }
    const left = this.accounts.validUntil(stream.token) - Date.now();
    stream.expiry = setTimeout(() => this.checkAuth(stream), Math.min(Math.max(left, 1), 0x7fffffff));
  }

  // ---- sign-in services

  authCall(req, res, url, route, body, entry) {
    const isToken = route.name === 'token';
    const fail = (status, reason) =>
      this.send(res, status, isToken ? secureTokenError(status, reason) : identityError(status, reason), entry);
    if (req.method !== 'POST') return this.send(res, 404, { error: { code: 404, message: 'Not Found', status: 'NOT_FOUND' } }, entry);
    if (!url.searchParams.get('key')) {
      return this.send(
        res,
        403,
        { error: { code: 403, message: 'The request is missing a valid API key.', status: 'PERMISSION_DENIED' } },
        entry,
      );
    }
    if (this.apiKeys && !this.apiKeys.includes(url.searchParams.get('key'))) {
      const service = isToken ? 'securetoken.googleapis.com' : 'identitytoolkit.googleapis.com';
      return this.send(res, 400, invalidKeyError(service), entry);
    }
    const text = body.toString('utf8');
    try {
      if (isToken) {
        let form;
        if (/application\/json/i.test(req.headers['content-type'] || '')) {
          const parsed = parseJson(text);
          if (!parsed || !data.isObject(parsed.value)) return fail(400, 'Invalid JSON payload received.');
          form = parsed.value;
        } else {
          form = Object.fromEntries(new URLSearchParams(text));
        }
        return this.send(res, 200, this.accounts.refresh(form.grant_type, form.refresh_token), entry);
      }
      const parsed = text.length ? parseJson(text) : { value: {} };
      if (!parsed || !data.isObject(parsed.value)) return fail(400, 'Invalid JSON payload received.');
      const input = parsed.value;
      if (route.name === 'accounts:signInWithIdp') return this.send(res, 200, this.signInWithIdp(input), entry);
      if (route.name === 'accounts:signUp') {
        if (input.email !== undefined || input.password !== undefined) {
          throw new AuthError(400, 'OPERATION_NOT_ALLOWED : Password sign-up is disabled for this project.');
        }
        return this.send(res, 200, this.accounts.signUp(), entry);
      }
      return this.send(res, 200, this.accounts.signInWithPassword(input.email, input.password), entry);
    } catch (err) {
      if (err instanceof AuthError) return fail(err.status, err.message);
      throw err;
    }
  }

  // The Identity Toolkit's answer to a sign-in with Google's tokens.
  signInWithIdp(input) {
    const account = typeof input.postBody === 'string' ? this.google.accountOf(input.postBody) : null;
    if (!account) throw new AuthError(400, 'INVALID_IDP_RESPONSE : Unable to verify the ID Token signature.');
    const made = this.accounts.signInWithGoogle(account.email);
    const reply = {
      kind: 'identitytoolkit#VerifyAssertionResponse',
      federatedId: `https://accounts.google.com/${account.sub}`,
      providerId: 'google.com',
      localId: made.user.uid,
      email: account.email,
      emailVerified: account.emailVerified,
      idToken: made.idToken,
      refreshToken: made.refreshToken,
      expiresIn: this.accounts.expiresIn(),
      rawUserInfo: JSON.stringify({ sub: account.sub, email: account.email, email_verified: account.emailVerified, name: account.name }),
    };
    if (account.name) Object.assign(reply, { displayName: account.name, fullName: account.name });
    return reply;
  }

  // ---- admin API

  admin(req, res, url, name, body) {
    const ok = (value) => this.send(res, 200, value === undefined ? {} : value);
    const bad = (text) => this.send(res, 400, { error: text });
    let input = {};
    if (body.length > 0) {
      const parsed = parseJson(body.toString('utf8'));
      if (!parsed || !data.isObject(parsed.value)) return bad('the admin API takes a JSON object');
      input = parsed.value;
    }
    const ns = typeof input.ns === 'string' ? input.ns : url.searchParams.get('ns') ?? '';
    try {
      switch (`${req.method} ${name}`) {
        case 'POST reset':
          this.reset();
          return ok();
        case 'GET tree': {
          const keys = data.splitPath(url.searchParams.get('path') ?? '');
          return ok(data.output(data.getIn(this.roots.get(ns) ?? null, keys)));
        }
        case 'POST set': {
          const keys = data.splitPath(String(input.path ?? ''));
          const value = data.normalize(input.value, this.serverNow(), keys.length);
          this.commit(ns, null, [{ keys, value }], { kind: 'set', keys }, true);
          return ok({ value: data.output(value) });
        }
        case 'POST accounts': {
          if (input.provider === 'google.com') {
            const made = this.accounts.createGoogleAccount(input.email);
            return ok({ localId: made.user.uid, email: made.user.email, idToken: made.idToken, refreshToken: made.refreshToken });
          }
          if (input.provider !== undefined && input.provider !== 'password') return bad('provider must be "password" or "google.com"');
          const user = this.accounts.createPasswordAccount(input.email, input.password, input.disabled);
          return ok({ localId: user.uid, email: user.email });
        }
        case 'POST google-client':
          this.google.addClient(input.id, input.secret);
          return ok();
        case 'POST google-account':
          return ok({ sub: this.google.addAccount(input).sub });
        case 'POST google-consent':
          this.google.setConsent(input.consent);
          return ok();
        case 'POST revoke': {
          const revoked = this.accounts.revoke(input.uid);
          this.sweepAuth();
          return ok({ revoked });
        }
        case 'POST expire': {
          const expired = this.accounts.expire(typeof input.uid === 'string' ? input.uid : undefined);
          this.sweepAuth();
          return ok({ expired });
        }
        case 'POST config':
          return this.configure(input, ok, bad);
        case 'POST fail': {
          const status = Number(input.status);
          if (!Number.isInteger(status) || status < 100 || status > 599) return bad('status must be an HTTP status');
          const rule = this.makeRule(input);
          if (typeof rule === 'string') return bad(rule);
          if (input.rawBody !== undefined && typeof input.rawBody !== 'string') return bad('rawBody must be a text');
          Object.assign(rule, {
            status,
            body: input.body,
            rawBody: input.rawBody ?? null,
            message: typeof input.message === 'string' ? input.message : null,
          });
          this.failRules.push(rule);
          return ok({ id: rule.id });
        }
        case 'POST redirect': {
          const rule = this.makeRule(input);
          if (typeof rule === 'string') return bad(rule);
          if (input.location !== undefined && typeof input.location !== 'string') return bad('location must be a text');
          rule.location = input.location ?? null;
          this.redirectRules.push(rule);
          return ok({ id: rule.id });
        }
        case 'POST stall': {
          const rule = this.makeRule(input);
          if (typeof rule === 'string') return bad(rule);
          if (input.ms !== undefined && !(Number(input.ms) >= 0)) return bad('ms must be a number of milliseconds');
          rule.ms = input.ms === undefined ? null : Number(input.ms);
          this.stallRules.push(rule);
          return ok({ id: rule.id });
        }
        case 'POST release': {
          const id = input.id;
          this.stallRules = id === undefined ? [] : this.stallRules.filter((r) => r.id !== id);
          const before = this.held.length;
          this.releaseHeld((h) => id === undefined || h.rule === id);
          return ok({ released: before - this.held.length });
        }
        case 'POST clear-rules':
          this.failRules = [];
          this.redirectRules = [];
          this.stallRules = [];
          this.releaseHeld(() => true);
          return ok();
        case 'POST close-streams': {
          const keys = input.path === undefined ? null : data.splitPath(String(input.path));
          let closed = 0;
          for (const stream of [...this.streams]) {
            if (keys && (stream.ns !== ns || stream.keys.join('/') !== keys.join('/'))) continue;
            this.endStream(stream);
            closed += 1;
          }
          return ok({ closed });
        }
        case 'GET state':
          return ok({
            streams: [...this.streams].map((s) => ({ id: s.id, ns: s.ns, path: s.keys.join('/'), uid: s.uid })),
            held: this.held.map((h) => ({ id: h.id, rule: h.rule, method: h.method, target: h.target, gone: h.gone })),
            rules: {
              fail: this.failRules.map(({ id, path, method, subtree, remaining, status }) => ({ id, path, method, subtree, remaining, status })),
              redirect: this.redirectRules.map(({ id, path, method, subtree, remaining, location }) => ({ id, path, method, subtree, remaining, location })),
              stall: this.stallRules.map(({ id, path, method, subtree, remaining, ms }) => ({ id, path, method, subtree, remaining, ms })),
            },
            config: this.config(),
          });
        case 'GET requests':
          return ok(this.requests);
        default:
          return this.send(res, 404, { error: `no admin call ${req.method} /__admin/${name}` });
      }
    } catch (err) {
      if (err instanceof data.DataError || err instanceof AuthError || err instanceof GoogleInputError) return bad(err.message);
      throw err;
    }
  }

  makeRule(input) {
    if (input.path === undefined) return 'path is required';
    const times = input.times === undefined ? null : Number(input.times);
    if (times !== null && !(Number.isInteger(times) && times > 0)) return 'times must be a positive whole number';
    return {
      id: this.nextId++,
      ...ruleTarget(input.path),
      method: typeof input.method === 'string' ? input.method.toUpperCase() : null,
      subtree: Boolean(input.subtree),
      remaining: times,
    };
  }

  config() {
    return {
      keepAliveMs: this.keepAliveMs,
      tokenLifetimeS: this.accounts.lifetimeS,
      clockOffsetMs: this.clockOffsetMs,
      apiKeys: this.apiKeys,
    };
  }

  configure(input, ok, bad) {
    const { keepAliveMs, tokenLifetimeS, clockOffsetMs, apiKeys } = input;
    if (apiKeys !== undefined && apiKeys !== null && !(Array.isArray(apiKeys) && apiKeys.every((k) => typeof k === 'string' && k))) {
      return bad('apiKeys must be a list of keys or null');
    }
    if (keepAliveMs !== undefined && !(Number(keepAliveMs) > 0)) return bad('keepAliveMs must be above 0');
    if (tokenLifetimeS !== undefined && !(Number(tokenLifetimeS) > 0)) return bad('tokenLifetimeS must be above 0');
    if (clockOffsetMs !== undefined && !Number.isFinite(Number(clockOffsetMs))) return bad('clockOffsetMs must be a number');
    if (keepAliveMs !== undefined) {
      this.keepAliveMs = Number(keepAliveMs);
      for (const stream of this.streams) this.armKeepAlive(stream);
    }
    if (tokenLifetimeS !== undefined) this.accounts.lifetimeS = Number(tokenLifetimeS);
    if (clockOffsetMs !== undefined) this.clockOffsetMs = Number(clockOffsetMs);
    if (apiKeys !== undefined) this.apiKeys = apiKeys && apiKeys.length ? [...apiKeys] : null;
    return ok(this.config());
  }

  sweepAuth() {
    for (const stream of [...this.streams]) this.checkAuth(stream);
  }
}

function main(args) {
  let port = 0;
  const apiKeys = [];
  let stateFile = process.env.LOCAL_DB_STATE || null;
  let maxDataBytes = DEFAULT_MAX_DATA_BYTES;
  for (let i = 0; i < args.length; i += 1) {
    const arg = args[i];
    if (arg === '--port' && i + 1 < args.length) port = Number(args[++i]);
    else if (arg.startsWith('--port=')) port = Number(arg.slice('--port='.length));
    else if (arg === '--api-key' && i + 1 < args.length && args[i + 1]) apiKeys.push(args[++i]);
    else if (arg.startsWith('--api-key=') && arg.length > '--api-key='.length) apiKeys.push(arg.slice('--api-key='.length));
    else if (arg === '--state' && i + 1 < args.length && args[i + 1]) stateFile = args[++i];
    else if (arg.startsWith('--state=') && arg.length > '--state='.length) stateFile = arg.slice('--state='.length);
    else if (arg === '--max-data-bytes' && i + 1 < args.length) maxDataBytes = Number(args[++i]);
    else if (arg.startsWith('--max-data-bytes=')) maxDataBytes = Number(arg.slice('--max-data-bytes='.length));
    else {
      process.stderr.write('usage: node server.js [--port N] [--api-key K]... [--state FILE] [--max-data-bytes N]\n');
      process.exit(2);
    }
  }
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    process.stderr.write('local-db: the port must be a whole number from 0 to 65535\n');
    process.exit(2);
  }
  if (!(Number.isSafeInteger(maxDataBytes) && maxDataBytes > 0)) {
    process.stderr.write('local-db: the data bound must be a whole number of bytes above 0\n');
    process.exit(2);
  }
  let db;
  try {
    db = new LocalDb({ apiKeys, stateFile, maxDataBytes });
  } catch (err) {
    process.stderr.write(`local-db: ${err.message}\n`);
    process.exit(1);
  }
  db.listen(port).then(
    (bound) => process.stdout.write(`port ${bound} admin-token ${db.adminToken}\n`),
    (err) => {
      process.stderr.write(`local-db: cannot listen on 127.0.0.1:${port}: ${err.message}\n`);
      process.exit(1);
    },
  );
  const stop = () => db.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

if (require.main === module) main(process.argv.slice(2));

module.exports = { LocalDb };
