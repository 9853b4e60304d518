'use strict';
// A stand-in for Google's OAuth 2.0 endpoints of installed applications (authorization with a
// loopback redirect and PKCE, and the code exchange), as the public documents describe them, with
// test accounts and the answer of the next consent screen set through the admin API.

const crypto = require('node:crypto');

const LOOPBACK_REDIRECT = /^http:\/\/127\.0\.0\.1:\d{1,5}$/;
const CHALLENGE = /^[A-Za-z0-9_-]{43,128}$/;

// A refused admin input.
class GoogleInputError extends Error {}

class GoogleStandIn {
  constructor() {
    this.reset();
  }

  reset() {
    this.clients = new Map(); // id -> secret
    this.accounts = []; // { sub, email, emailVerified, name }
    this.nextConsent = 'allow';
    this.codes = new Map(); // code -> { clientId, redirectUri, challenge, account, used }
    this.idTokens = new Map(); // Google ID token -> account
    this.accessTokens = new Map(); // Google access token -> account
  }

  addClient(id, secret) {
    if (typeof id !== 'string' || !id || typeof secret !== 'string' || !secret) throw new GoogleInputError('a client needs an id and a secret');
    this.clients.set(id, secret);
  }

  // The account that the next consent signs in is the one added last.
  addAccount({ email, emailVerified = true, name }) {
    if (typeof email !== 'string' || !email.includes('@')) throw new GoogleInputError('an account needs an e-mail address');
    const account = { sub: String(100000000000000000000n + BigInt(this.accounts.length + 1)), email, emailVerified: emailVerified !== false, name: typeof name === 'string' ? name : '' };
    this.accounts.push(account);
    return account;
  }

  setConsent(consent) {
    if (consent !== 'allow' && consent !== 'deny') throw new GoogleInputError('consent must be "allow" or "deny"');
    this.nextConsent = consent;
  }

  // GET /o/oauth2/v2/auth: the user's answer as a redirect to the client, or an error page.
  authorize(query) {
    const clientId = query.get('client_id');
    const redirectUri = query.get('redirect_uri');
    const state = query.get('state');
    const page = (text) => ({ status: 400, text: `Error 400: ${text}` });
    if (!clientId || !this.clients.has(clientId)) return page('invalid_client');
    if (!redirectUri || !LOOPBACK_REDIRECT.test(redirectUri)) return page('redirect_uri_mismatch');
    if (query.get('response_type') !== 'code') return page('unsupported_response_type');
    if (query.get('code_challenge_method') !== 'S256') return page('invalid_request: code_challenge_method');
    if (!CHALLENGE.test(query.get('code_challenge') || '')) return page('invalid_request: code_challenge');
    const answer = new URLSearchParams();
    if (state !== null) answer.set('state', state);
    const consent = this.nextConsent;
    this.nextConsent = 'allow';
    const account = this.accounts[this.accounts.length - 1];
    if (consent === 'deny' || !account) {
      answer.set('error', 'access_denied');
    } else {
      const code = `4/${crypto.randomBytes(24).toString('base64url')}`;
      this.codes.set(code, { clientId, redirectUri, challenge: query.get('code_challenge'), account, used: false });
      answer.set('code', code);
      answer.set('scope', 'email profile openid');
    }
    return { status: 302, location: `${redirectUri}/?${answer.toString()}` };
  }

  // POST /token: the code for tokens, once.
  exchange(form) {
    const fail = (status, error, description) => ({ status, body: { error, error_description: description } });
    if (form.get('grant_type') !== 'authorization_code') return fail(400, 'unsupported_grant_type', 'Invalid grant_type');
    const clientId = form.get('client_id');
    if (!clientId || this.clients.get(clientId) !== form.get('client_secret')) {
      return fail(401, 'invalid_client', 'Unauthorized');
    }
    const code = form.get('code');
    const entry = code ? this.codes.get(code) : undefined;
    if (!entry || entry.used || entry.clientId !== clientId) return fail(400, 'invalid_grant', 'Malformed auth code.');
    entry.used = true;
    if (entry.redirectUri !== form.get('redirect_uri')) return fail(400, 'redirect_uri_mismatch', 'Bad Request');
    const verifier = form.get('code_verifier') || '';
    const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
    if (challenge !== entry.challenge) return fail(400, 'invalid_grant', 'Invalid code verifier.');
    const idToken = `g.${crypto.randomBytes(32).toString('base64url')}`;
    const accessToken = `ya29.${crypto.randomBytes(32).toString('base64url')}`;
    this.idTokens.set(idToken, entry.account);
    this.accessTokens.set(accessToken, entry.account);
    return {
      status: 200,
      body: {
        access_token: accessToken,
        expires_in: 3599,
        scope: 'openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile',
        token_type: 'Bearer',
        id_token: idToken,
      },
    };
  }

  // The account of a signInWithIdp post body ("id_token=..&providerId=google.com" or
  // "access_token=.."), or nothing.
  accountOf(postBody) {
    const form = new URLSearchParams(postBody);
    if (form.get('providerId') !== 'google.com') return null;
    if (form.get('id_token')) return this.idTokens.get(form.get('id_token')) || null;
    if (form.get('access_token')) return this.accessTokens.get(form.get('access_token')) || null;
    return null;
  }
}

module.exports = { GoogleStandIn, GoogleInputError };
