'use strict';
// The data model of the local database: one JSON tree per namespace, kept the way the Realtime
// Database keeps it. Objects never hold null members or empty objects (writing null or {} deletes),
// lists are stored as objects with index keys and read back as lists when their keys look like one,
// and {".sv":"timestamp"} anywhere in a written value becomes the server time in milliseconds.
// Trees are never changed in place: every write builds a new root that shares the untouched parts,
// so the old root stays available for access checks and change events.
// Keys are stored as own members whatever their name ("__proto__" included, as the database takes
// it), every path is at most MAX_DEPTH keys deep, and sizeOf() measures what a tree holds.

const crypto = require('node:crypto');

const INVALID_DATA = "Invalid data; couldn't parse JSON object, array, or value.";
const INVALID_OBJECT =
  "Invalid data; couldn't parse JSON object. Are you sending a JSON object with valid key names?";
const INVALID_PATH = 'Invalid path: Invalid token in path';
// The database keeps at most 32 levels of children below its root.
const MAX_DEPTH = 32;
const TOO_DEEP = `Invalid data; the data would be nested more than ${MAX_DEPTH} levels deep.`;

// A request the database refuses as malformed (status 400, the message is the error body's text).
class DataError extends Error {}

const FORBIDDEN_IN_KEY = /[.$#[\]/\u0000-\u001f\u007f]/;

function validKey(key) {
  return key.length > 0 && Buffer.byteLength(key) <= 768 && !FORBIDDEN_IN_KEY.test(key);
}

// Sets an own member, even one named "__proto__" (a plain assignment would change the prototype).
function put(object, key, value) {
  Object.defineProperty(object, key, { value, writable: true, enumerable: true, configurable: true });
}

// How deeply a JSON text nests its objects and lists, counted without recursion (strings skipped).
function textDepth(text) {
  let depth = 0;
  let deepest = 0;
  let inString = false;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i += 1;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) {
      inString = true;
    } else if (c === 0x7b || c === 0x5b) {
      depth += 1;
      if (depth > deepest) deepest = depth;
    } else if (c === 0x7d || c === 0x5d) {
      depth -= 1;
    }
  }
  return deepest;
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Splits a path text ("a/b", "/a/b/", "") into its keys; empty pieces are left out.
function splitPath(text, message = INVALID_PATH) {
  const keys = text.split('/').filter((k) => k.length > 0);
  for (const key of keys) {
    if (!validKey(key)) throw new DataError(message);
  }
  return keys;
}

function isEmpty(value) {
  return value !== null && typeof value === 'object' && Object.keys(value).length === 0;
}

// Turns a parsed JSON value into its stored form; throws DataError for what the database refuses.
// depth: the number of keys from the root to where the value goes.
function normalize(value, now, depth = 0) {
  if (value === null || value === undefined) return null;
  if (depth > MAX_DEPTH && !isEmpty(value)) throw new DataError(TOO_DEEP);
  switch (typeof value) {
    case 'boolean':
    case 'string':
      return value;
    case 'number':
      if (!Number.isFinite(value)) throw new DataError(INVALID_DATA);
      return value;
    case 'object':
      break;
    default:
      throw new DataError(INVALID_DATA);
  }
  if (Array.isArray(value)) {
    const out = {};
    value.forEach((item, index) => {
      const child = normalize(item, now, depth + 1);
      if (child !== null) put(out, String(index), child);
    });
    return Object.keys(out).length ? out : null;
  }
  if (Object.prototype.hasOwnProperty.call(value, '.sv')) {
    if (value['.sv'] === 'timestamp' && Object.keys(value).length === 1) return now;
    throw new DataError(INVALID_DATA);
  }
  const out = {};
  for (const [key, item] of Object.entries(value)) {
    if (!validKey(key)) throw new DataError(INVALID_OBJECT);
    const child = normalize(item, now, depth + 1);
    if (child !== null) put(out, key, child);
  }
  return Object.keys(out).length ? out : null;
}

function getIn(node, keys) {
  let current = node;
  for (const key of keys) {
    if (!isObject(current) || !Object.prototype.hasOwnProperty.call(current, key)) return null;
    current = current[key];
  }
  return current;
}

// A new tree with `value` (already normalised; null deletes) at `keys`; ancestors left empty vanish.
function setIn(node, keys, value) {
  if (keys.length === 0) return value;
  const [key, ...rest] = keys;
  const out = isObject(node) ? { ...node } : {};
  const child = setIn(Object.prototype.hasOwnProperty.call(out, key) ? out[key] : null, rest, value);
  if (child === null) delete out[key];
  else put(out, key, child);
  return Object.keys(out).length ? out : null;
}

const INDEX_KEY = /^(0|[1-9][0-9]{0,8})$/;

// The value as the database answers it: objects whose keys are all indices, more than half of them
// in use up to the largest, come back as lists with null in the gaps.
function output(value) {
  if (!isObject(value)) return value;
  const keys = Object.keys(value);
  if (keys.length > 0 && keys.every((k) => INDEX_KEY.test(k))) {
    const largest = Math.max(...keys.map(Number));
    if (keys.length * 2 > largest + 1) {
      const list = new Array(largest + 1).fill(null);
      for (const key of keys) list[Number(key)] = output(value[key]);
      return list;
    }
  }
  const out = {};
  for (const key of keys) put(out, key, output(value[key]));
  return out;
}

const sizes = new WeakMap();

// The bytes of a stored value as JSON text (its objects' sizes are kept, so measuring a new tree
// costs only what it does not share with one measured before).
function sizeOf(value) {
  if (value === null) return 0;
  if (!isObject(value)) return Buffer.byteLength(JSON.stringify(value));
  let size = sizes.get(value);
  if (size === undefined) {
    size = 1;
    for (const [key, item] of Object.entries(value)) size += Buffer.byteLength(JSON.stringify(key)) + 2 + sizeOf(item);
    sizes.set(value, size);
  }
  return size;
}

function deepEqual(a, b) {
  if (a === b) return true;
  if (!isObject(a) || !isObject(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && deepEqual(a[k], b[k]));
}

// True when `prefix` names `keys` itself or one of its ancestors.
function isPrefix(prefix, keys) {
  return prefix.length <= keys.length && prefix.every((k, i) => keys[i] === k);
}

const PUSH_CHARS = '-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz';

// Push keys: 8 characters of creation time in milliseconds, then 12 random characters; within one
// millisecond the random part counts up, so keys sort in the order they were made. The time never
// runs backwards here, even when the server clock offset is moved back.
class PushIds {
  constructor() {
    this.lastTime = 0;
    this.lastRandom = [];
  }

  next(now) {
    let time = Math.max(Math.floor(now), this.lastTime);
    const sameTime = time === this.lastTime;
    this.lastTime = time;
    const head = new Array(8);
    for (let i = 7; i >= 0; i -= 1) {
      head[i] = PUSH_CHARS[time % 64];
      time = Math.floor(time / 64);
    }
    if (!sameTime || this.lastRandom.length !== 12) {
      this.lastRandom = Array.from(crypto.randomBytes(12), (b) => b % 64);
    } else {
      let i = 11;
      while (i >= 0 && this.lastRandom[i] === 63) {
        this.lastRandom[i] = 0;
        i -= 1;
      }
      if (i >= 0) this.lastRandom[i] += 1;
    }
    return head.join('') + this.lastRandom.map((n) => PUSH_CHARS[n]).join('');
  }
}

module.exports = {
  DataError,
  INVALID_DATA,
  INVALID_OBJECT,
  INVALID_PATH,
  MAX_DEPTH,
  PushIds,
  TOO_DEEP,
  deepEqual,
  getIn,
  isObject,
  isPrefix,
  normalize,
  output,
  put,
  setIn,
  sizeOf,
  splitPath,
  textDepth,
  validKey,
};
