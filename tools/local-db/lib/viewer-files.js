'use strict';
// The viewer page's files, served read-only from one folder under /viewer/: one level of plain file
// names, no directory listing, nothing outside the folder (no dot files, no "..", no links out), and
// only the kinds of file a page is made of.

const fs = require('node:fs');
const path = require('node:path');

const ROOT = '/viewer/';
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};
const NAME = /^[A-Za-z0-9][A-Za-z0-9_-]*(\.[A-Za-z0-9]+)+$/;
// The page reaches this server only (its database and sign-in calls) and plays the media it gets.
const SECURITY_HEADERS = {
  'Cache-Control': 'no-store',
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Content-Security-Policy':
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; " +
    "media-src 'self' blob:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
};

function isViewerPath(pathname) {
  return pathname === ROOT.slice(0, -1) || pathname.startsWith(ROOT);
}

function plain(res, status, text, extra = {}) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', ...SECURITY_HEADERS, ...extra });
  res.end(text);
}

// Answers a request for /viewer or below it from `folder`.
function serve(req, res, pathname, folder) {
  if (req.method !== 'GET' && req.method !== 'HEAD') return plain(res, 405, 'Method not allowed', { Allow: 'GET, HEAD' });
  if (pathname === ROOT.slice(0, -1)) return plain(res, 308, 'See /viewer/', { Location: ROOT });
  let name = pathname.slice(ROOT.length);
  if (name === '') name = 'index.html';
  const type = NAME.test(name) ? TYPES[path.extname(name).toLowerCase()] : undefined;
  if (!type) return plain(res, 404, 'Not found');
  const file = path.join(folder, name);
  let body;
  try {
    const stat = fs.lstatSync(file);
    if (!stat.isFile()) return plain(res, 404, 'Not found');
    body = fs.readFileSync(file);
  } catch {
    return plain(res, 404, 'Not found');
  }
  res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length, ...SECURITY_HEADERS });
  res.end(req.method === 'HEAD' ? undefined : body);
}

module.exports = { isViewerPath, serve, ROOT };
