'use strict';
// Accounts and tokens of the local sign-in service: anonymous, e-mail/password and Google
// ("google.com", made through the admin API only) users, ID tokens (JWT-shaped, valid only while
// this server knows them and until they expire) and refresh tokens (URL-safe random text). The users
// and tokens can be taken out as plain JSON and put back (the server's state file). Each
// token carries its user's sign-in provider and e-mail, which the database rules read. Expiry runs on the real clock; the database's clock offset does not move it.

const crypto = require('node:crypto');

const DEFAULT_LIFETIME_S = 3600;
const PROJECT = 'local-db';

function b64url(value) {
  return Buffer.from(JSON.stringify(value)).toString('base64url');
}

function randomId(length) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
  return Array.from(crypto.randomBytes(length), (b) => alphabet[b % alphabet.length]).join('');
}

// A refusal of the sign-in services: the status and the service's reason text.
class AuthError extends Error {
  constructor(status, reason) {
    super(reason);
    this.status = status;
  }
}

class Accounts {
  constructor(now = () => Date.now()) {
    this.now = now;
    this.secret = crypto.randomBytes(32);
    this.reset();
  }

  reset() {
    this.users = new Map(); // uid -> { uid, email, password, disabled, provider }
    this.byEmail = new Map(); // lower-case e-mail -> uid
    this.idTokens = new Map(); // token -> { uid, expiresAt, revoked }
    this.refreshTokens = new Map(); // token -> { uid, revoked }
    this.lifetimeS = DEFAULT_LIFETIME_S;
  }

  // The users and tokens as plain JSON (the lifetime of new ID tokens is a setting, not kept).
  snapshot() {
    return {
      users: [...this.users.values()],
      idTokens: [...this.idTokens],
      refreshTokens: [...this.refreshTokens],
    };
  }

  // Puts back what snapshot() took; throws on anything else.
  restore(saved) {
    const pairs = (list) => Array.isArray(list) && list.every((p) => Array.isArray(p) && p.length === 2 && typeof p[0] === 'string');
    if (!saved || !Array.isArray(saved.users) || !pairs(saved.idTokens) || !pairs(saved.refreshTokens)) {
      throw new Error('not a saved set of accounts');
    }
    this.reset();
    for (const user of saved.users) {
      if (!user || typeof user.uid !== 'string' || typeof user.email !== 'string') throw new Error('not a saved account');
      this.users.set(user.uid, { ...user });
      if (user.email) this.byEmail.set(user.email.toLowerCase(), user.uid);
    }
    this.idTokens = new Map(saved.idTokens.map(([token, entry]) => [token, { ...entry }]));
    this.refreshTokens = new Map(saved.refreshTokens.map(([token, entry]) => [token, { ...entry }]));
  }

  createPasswordAccount(email, password, disabled = false) {
    if (typeof email !== 'string' || !email.includes('@')) throw new AuthError(400, 'INVALID_EMAIL');
    if (typeof password !== 'string' || password.length < 6) {
      throw new AuthError(400, 'WEAK_PASSWORD : Password should be at least 6 characters');
    }
    if (this.byEmail.has(email.toLowerCase())) throw new AuthError(400, 'EMAIL_EXISTS');
    const user = { uid: randomId(28), email, password, disabled: Boolean(disabled), provider: 'password' };
    this.users.set(user.uid, user);
    this.byEmail.set(email.toLowerCase(), user.uid);
    return user;
  }

  // A user who signed in with Google, as the Identity Toolkit's IdP sign-in would make one: answers
  // its ID and refresh tokens at once (this server has no IdP sign-in call).
  createGoogleAccount(email) {
    if (typeof email !== 'string' || !email.includes('@')) throw new AuthError(400, 'INVALID_EMAIL');
    if (this.byEmail.has(email.toLowerCase())) throw new AuthError(400, 'EMAIL_EXISTS');
    const user = { uid: randomId(28), email, password: '', disabled: false, provider: 'google.com' };
    this.users.set(user.uid, user);
    this.byEmail.set(email.toLowerCase(), user.uid);
    return { user, ...this.issue(user) };
  }

  // The Google user of that e-mail (made at its first sign-in) with fresh ID and refresh tokens.
  signInWithGoogle(email) {
    const uid = this.byEmail.get(email.toLowerCase());
    const existing = uid && this.users.get(uid);
    if (existing && existing.provider !== 'google.com') throw new AuthError(400, 'EMAIL_EXISTS');
    if (existing && existing.disabled) throw new AuthError(400, 'USER_DISABLED');
    if (!existing) return this.createGoogleAccount(email);
    return { user: existing, ...this.issue(existing) };
  }

  // The sign-in provider ("anonymous", "password", "google.com") and e-mail ("" for none) of a user.
  identity(uid) {
    const user = this.users.get(uid);
    return user ? { provider: user.provider, email: user.email } : null;
  }

  // Answers the Identity Toolkit reply of an anonymous sign-up.
  signUp() {
    const user = { uid: randomId(28), email: '', password: '', disabled: false, provider: 'anonymous' };
    this.users.set(user.uid, user);
    const tokens = this.issue(user);
    return {
      kind: 'identitytoolkit#SignupNewUserResponse',
      idToken: tokens.idToken,
      refreshToken: tokens.refreshToken,
      expiresIn: this.expiresIn(),
      localId: user.uid,
    };
  }

  signInWithPassword(email, password) {
    if (typeof email !== 'string' || email === '') throw new AuthError(400, 'INVALID_EMAIL');
    if (typeof password !== 'string' || password === '') throw new AuthError(400, 'MISSING_PASSWORD');
    const uid = this.byEmail.get(email.toLowerCase());
    const user = uid && this.users.get(uid);
    if (!user) throw new AuthError(400, 'EMAIL_NOT_FOUND');
    if (user.password !== password) throw new AuthError(400, 'INVALID_PASSWORD');
    if (user.disabled) throw new AuthError(400, 'USER_DISABLED');
    const tokens = this.issue(user);
    return {
      kind: 'identitytoolkit#VerifyPasswordResponse',
      localId: user.uid,
      email: user.email,
      displayName: '',
      idToken: tokens.idToken,
      registered: true,
      refreshToken: tokens.refreshToken,
      expiresIn: this.expiresIn(),
    };
  }

  // Answers the Secure Token reply of a refresh.
  refresh(grantType, refreshToken) {
    if (!grantType) throw new AuthError(400, 'INVALID_GRANT_TYPE');
    if (grantType !== 'refresh_token') throw new AuthError(400, 'INVALID_GRANT_TYPE');
    if (!refreshToken) throw new AuthError(400, 'MISSING_REFRESH_TOKEN');
    const entry = this.refreshTokens.get(refreshToken);
    const user = entry && this.users.get(entry.uid);
    if (!user) throw new AuthError(400, 'INVALID_REFRESH_TOKEN');
    if (user.disabled) throw new AuthError(400, 'USER_DISABLED');
    if (entry.revoked) throw new AuthError(400, 'TOKEN_EXPIRED');
    const idToken = this.issueIdToken(user);
    return {
      access_token: idToken,
      expires_in: this.expiresIn(),
      token_type: 'Bearer',
      refresh_token: refreshToken,
      id_token: idToken,
      user_id: user.uid,
      project_id: PROJECT,
    };
  }

  // The lifetime as the services state it: whole seconds in a text.
  expiresIn() {
    return String(Math.max(1, Math.ceil(this.lifetimeS)));
  }

  issue(user) {
    const refreshToken = crypto.randomBytes(66).toString('base64url');
    this.refreshTokens.set(refreshToken, { uid: user.uid, revoked: false });
    return { idToken: this.issueIdToken(user), refreshToken };
  }

  issueIdToken(user) {
    const issued = Math.floor(this.now() / 1000);
    const header = b64url({ alg: 'HS256', kid: 'local', typ: 'JWT' });
    const payload = b64url({
      iss: `https://securetoken.google.com/${PROJECT}`,
      aud: PROJECT,
      auth_time: issued,
      user_id: user.uid,
      sub: user.uid,
      iat: issued,
      exp: issued + Number(this.expiresIn()),
      ...(user.email ? { email: user.email, email_verified: user.provider === 'google.com' } : {}),
      firebase: { identities: {}, sign_in_provider: user.provider },
      nonce: crypto.randomBytes(8).toString('base64url'),
    });
    const signature = crypto
      .createHmac('sha256', this.secret)
      .update(`${header}.${payload}`)
      .digest('base64url');
    const token = `${header}.${payload}.${signature}`;
    this.idTokens.set(token, { uid: user.uid, expiresAt: this.now() + this.lifetimeS * 1000, revoked: false });
    return token;
  }

  // The database's view of an `auth` value: { uid } or { error } with the database's error text.
  verifyIdToken(token) {
    const entry = this.idTokens.get(token);
    if (!entry) return { error: 'Could not parse auth token.' };
    if (entry.revoked || this.now() >= entry.expiresAt) return { error: 'Auth token is expired' };
    return { uid: entry.uid };
  }

  // Milliseconds on the real clock at which the token stops being valid (0 when it already is not).
  validUntil(token) {
    const entry = this.idTokens.get(token);
    if (!entry || entry.revoked) return 0;
    return entry.expiresAt;
  }

  // The user's refresh and ID tokens issued so far are dead: a refresh is refused with
  // "TOKEN_EXPIRED", the database treats the ID tokens as expired. A later sign-in works again.
  revoke(uid) {
    if (!this.users.has(uid)) return false;
    for (const entry of this.refreshTokens.values()) {
      if (entry.uid === uid) entry.revoked = true;
    }
    for (const entry of this.idTokens.values()) {
      if (entry.uid === uid) entry.revoked = true;
    }
    return true;
  }

  // Every ID token (of one user when uid is given) expires now; refresh tokens stay good.
  expire(uid) {
    const now = this.now();
    let count = 0;
    for (const entry of this.idTokens.values()) {
      if ((uid === undefined || entry.uid === uid) && entry.expiresAt > now) {
        entry.expiresAt = now;
        count += 1;
      }
    }
    return count;
  }
}

module.exports = { Accounts, AuthError, DEFAULT_LIFETIME_S };
