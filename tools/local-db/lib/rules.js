'use strict';
// The access rules of the local database (the table stands at the top of server.js).
//
// Records: "hosts/<id>" and "shares/<code>" carry an `owner` user ID. A write that changes such a
// record is refused when the record's stored owner is another account, or when the written record
// names an owner other than the writer.
// Session trees: "sessions/<id>" and "shareSessions/<code>" belong to the owner of "hosts/<id>" and
// "shares/<code>". Reading or writing the tree node itself (or anything above it) is refused for
// another account while the record has an owner; a single session below it is open to every
// signed-in account, since viewers create and write their own sessions there.
// Viewer records: a session's "viewer" record ("sessions/<id>/<sid>/viewer",
// "shareSessions/<code>/<sid>/viewer") states how its viewer signed in. A write that leaves such a
// record changed must come from an account whose ID token has the record's `provider` and `email`
// (each when the record states one); a "google.com" record under "sessions/<id>" is allowed only to the account
// the host is linked to (the e-mail of "links/<id>"). The host trusts the provider for owner sign-in,
// so a production database needs the same two rules.
// Link records: "linkRequests/<id>" (the token and end of an open request to link host <id> to an
// account) may be read and written only by the account that owns "hosts/<id>" (no owner: nobody).
// "links/<id>" (the linked account's e-mail and the request's token) may be read only by that owner
// too. A write may create it (where no link stands) when the written record's `token` is the token
// of the open request (one whose `until` is still ahead on the server clock) and its `email` is the
// writer's own; a standing link is changed by nobody and removed only by the owner, whatever the
// path of the write (the record, a field, a parent, the root). The host trusts that e-mail for
// owner sign-in, so a production database needs these rules as well, judged on the record as a
// whole for every write at, below or above it: either no link before the write and both proofs in
// the record after it, or the owner and no record after it; nothing else.
// Everything else is open to every signed-in account; nothing is open without a valid ID token.

const { deepEqual, getIn, isObject } = require('./data');

const RECORDS = ['hosts', 'shares'];
const TREES = [
  ['sessions', 'hosts'],
  ['shareSessions', 'shares'],
];
const GOOGLE = 'google.com';
const LINK_REQUESTS = 'linkRequests';
const LINKS = 'links';

function ownerOf(root, collection, id) {
  const owner = getIn(root, [collection, id, 'owner']);
  return typeof owner === 'string' ? owner : null;
}

function childKeys(...nodes) {
  const keys = new Set();
  for (const node of nodes) {
    if (isObject(node)) Object.keys(node).forEach((k) => keys.add(k));
  }
  return [...keys];
}

// IDs of `collection` that a write at `keys` may touch; `depth` limits writes to those at or above
// the record node (2) or lets deeper ones count too (Infinity).
function touched(keys, collection, oldRoot, newRoot, depth) {
  if (keys.length === 0 || (keys.length === 1 && keys[0] === collection)) {
    return childKeys(getIn(oldRoot, [collection]), getIn(newRoot, [collection]));
  }
  if (keys[0] === collection && keys.length <= depth) return [keys[1]];
  return [];
}

function sameEmail(a, b) {
  return typeof a === 'string' && typeof b === 'string' && a !== '' && a.toLowerCase() === b.toLowerCase();
}

// Whether every viewer record the writes leave changed is the writer's own (see the top).
function viewerRecordsAllowed(identity, oldRoot, newRoot, writes) {
  for (const [tree] of TREES) {
    const ids = new Set(writes.flatMap((keys) => touched(keys, tree, oldRoot, newRoot, Infinity)));
    for (const id of ids) {
      for (const sid of childKeys(getIn(oldRoot, [tree, id]), getIn(newRoot, [tree, id]))) {
        const after = getIn(newRoot, [tree, id, sid, 'viewer']);
        if (after === null || after === undefined) continue;
        if (deepEqual(getIn(oldRoot, [tree, id, sid, 'viewer']), after)) continue;
        if (!identity || !isObject(after)) return false;
        if (after.provider !== undefined && after.provider !== identity.provider) return false;
        if (after.email !== undefined && !sameEmail(after.email, identity.email)) return false;
        if (tree === 'sessions' && after.provider === GOOGLE) {
          if (!sameEmail(getIn(newRoot, ['links', id, 'email']), identity.email)) return false;
        }
      }
    }
  }
  return true;
}

function hostOwner(root, id) {
  return ownerOf(root, 'hosts', id);
}

// Whether every link record the writes leave changed is one the writer may write (see the top).
function linkRecordsAllowed(uid, identity, oldRoot, newRoot, writes, now) {
  const changed = (collection) =>
    new Set(writes.flatMap((keys) => touched(keys, collection, oldRoot, newRoot, Infinity)));
  for (const id of changed(LINK_REQUESTS)) {
    if (deepEqual(getIn(oldRoot, [LINK_REQUESTS, id]), getIn(newRoot, [LINK_REQUESTS, id]))) continue;
    if ((hostOwner(oldRoot, id) ?? hostOwner(newRoot, id)) !== uid) return false;
  }
  for (const id of changed(LINKS)) {
    const before = getIn(oldRoot, [LINKS, id]);
    const after = getIn(newRoot, [LINKS, id]);
    if (deepEqual(before, after)) continue;
    if (after === null) {
      if (hostOwner(oldRoot, id) !== uid) return false;
      continue;
    }
    // A standing link stays as it is: checked after the write, a change of its e-mail alone would
    // still find the first writer's token there. Creating it puts both proofs in the written value.
    if (before !== null) return false;
    const request = getIn(oldRoot, [LINK_REQUESTS, id]);
    if (!isObject(request) || !isObject(after)) return false;
    if (typeof request.token !== 'string' || request.token === '' || after.token !== request.token) return false;
    if (!(typeof request.until === 'number' && request.until > now)) return false;
    if (!identity || !sameEmail(after.email, identity.email)) return false;
  }
  return true;
}

// identity: the writer's { provider, email }; now: the server time in milliseconds.
function canWrite(uid, oldRoot, newRoot, writes, identity = null, now = Date.now()) {
  if (!uid) return false;
  if (!viewerRecordsAllowed(identity, oldRoot, newRoot, writes)) return false;
  if (!linkRecordsAllowed(uid, identity, oldRoot, newRoot, writes, now)) return false;
  for (const collection of RECORDS) {
    const ids = new Set(writes.flatMap((keys) => touched(keys, collection, oldRoot, newRoot, Infinity)));
    for (const id of ids) {
      const before = getIn(oldRoot, [collection, id]);
      const after = getIn(newRoot, [collection, id]);
      if (deepEqual(before, after)) continue;
      const owner = ownerOf(oldRoot, collection, id);
      if (owner !== null && owner !== uid) return false;
      if (isObject(after) && Object.prototype.hasOwnProperty.call(after, 'owner') && after.owner !== uid) {
        return false;
      }
    }
  }
  for (const [tree, record] of TREES) {
    const ids = new Set(writes.flatMap((keys) => touched(keys, tree, oldRoot, newRoot, 2)));
    for (const id of ids) {
      if (deepEqual(getIn(oldRoot, [tree, id]), getIn(newRoot, [tree, id]))) continue;
      const owner = ownerOf(oldRoot, record, id);
      if (owner !== null && owner !== uid) return false;
    }
  }
  return true;
}

function canRead(uid, root, keys) {
  if (!uid) return false;
  for (const collection of [LINK_REQUESTS, LINKS]) {
    for (const id of touched(keys, collection, root, null, Infinity)) {
      if (hostOwner(root, id) !== uid) return false;
    }
  }
  for (const [tree, record] of TREES) {
    for (const id of touched(keys, tree, root, null, 2)) {
      const owner = ownerOf(root, record, id);
      if (owner !== null && owner !== uid) return false;
    }
  }
  return true;
}

module.exports = { canRead, canWrite };
