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
// Everything else is open to every signed-in account; nothing is open without a valid ID token.

const { deepEqual, getIn, isObject } = require('./data');

const RECORDS = ['hosts', 'shares'];
const TREES = [
  ['sessions', 'hosts'],
  ['shareSessions', 'shares'],
];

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

function canWrite(uid, oldRoot, newRoot, writes) {
  if (!uid) return false;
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
  for (const [tree, record] of TREES) {
    for (const id of touched(keys, tree, root, null, 2)) {
      const owner = ownerOf(root, record, id);
      if (owner !== null && owner !== uid) return false;
    }
  }
  return true;
}

module.exports = { canRead, canWrite };
