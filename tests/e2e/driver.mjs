// Opens the test viewer in headless Chromium (Debian's, never a download)
// and serves it, with a loopback signalling relay, on 127.0.0.1.
//
//   node driver.mjs            prints "READY <port>" once the page is loaded
//   node driver.mjs --url U    opens the page at U instead (the viewer page
//                              the local database server serves); the relay
//                              boxes stay unused
//   node driver.mjs --lossy L,D  the page's media path runs through a relay
//                              that drops each datagram with probability L and
//                              delays the rest by D ms (see lossy.mjs)
//
// HTTP on that port:
//   GET  /viewer.html, /viewer.js   the page
//   GET  /blank.html                an empty page of the driver's own origin
//   POST /send/<box>                queue one JSON message for <box> ("host" or "page")
//   GET  /recv/<box>?timeout=ms     the queued messages of <box> as a JSON array
//                                   (waits up to timeout ms for the first one)
//   GET  /report                    what the page saw (window.viewer.snapshot())
//   POST /fill                      {selector, value}: types into a form field
//   POST /click                     {selector}: clicks an element
//   POST /select                    {selector, value}: chooses an option of a select element
//   POST /mouse                     {selector, action, x, y, button, dx, dy}: the real mouse
//                                   over a video element; x and y are fractions 0 to 1 of the
//                                   picture it shows (worked out here, apart from the page);
//                                   action "move", "down", "up" (button "left", "middle",
//                                   "right") or "wheel" (dx, dy in pixels)
//   POST /key                       {action, key}: the real keyboard on the focused element;
//                                   action "down", "up" or "press", key a key code ("KeyA")
//   POST /call                      {name, args}: answers window.viewer[name](...args)
//   POST /content                   {html}: replaces the page's document
//   POST /evaluate                  {expression}: the value of a JavaScript expression in the
//                                   page (a promise is awaited), as JSON
//   POST /open                      {url}: opens the URL in the page and answers {status, url, text}
//                                   (the last response's status, the address and the page's text)
//   POST /post-form                 {url, fields}: from the driver's own blank page, posts a form of
//                                   the fields to the URL; answers as /open
//   POST /clock                     {install: true}: fake timers in the page (Playwright's
//                                   page.clock), paused; {runFor: ms}: moves their time on
//   GET  /lossy                     the lossy relay's figures: {passed, dropped, ports}
//   POST /quit                      closes the browser and exits
//   POST /crash                     kills the browser and every process it started at once
//                                   (SIGKILL: nothing is said to anybody), then exits
// The driver also exits when its standard input closes (its parent is gone).

import { chromium } from 'playwright-core';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { LossyRelay, lossyPageScript } from './lossy.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const executablePath = process.env.TESSALY_CHROMIUM || '/usr/bin/chromium';
const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required',
];

const urlAt = process.argv.indexOf('--url');
const pageUrl = urlAt > 0 ? process.argv[urlAt + 1] : null;
const lossyAt = process.argv.indexOf('--lossy');
const lossy = lossyAt > 0 ? process.argv[lossyAt + 1].split(',').map(Number) : null;
const relay = lossy ? new LossyRelay({ loss: lossy[0], delayMs: lossy[1] }) : null;

const boxes = { host: [], page: [] };
const waiters = { host: [], page: [] };
let page = null;
let context = null;
let userDataDir = null;
let quitting = false;

function deliver(box) {
  const pending = waiters[box];
  waiters[box] = [];
  for (const w of pending) w();
}

function take(box, timeoutMs, res) {
  const answer = () => {
    const out = boxes[box];
    boxes[box] = [];
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(out));
  };
  if (boxes[box].length > 0 || timeoutMs <= 0) return answer();
  let done = false;
  const timer = setTimeout(() => {
    if (done) return;
    done = true;
    answer();
  }, timeoutMs);
  waiters[box].push(() => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    answer();
  });
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function quit(code) {
  if (quitting) return;
  quitting = true;
  try {
    if (context) await context.close();
  } catch {
    // the browser may already be gone
  }
  if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
  process.exit(code);
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const parts = url.pathname.split('/').filter(Boolean);
  try {
    if (req.method === 'GET' && (url.pathname === '/viewer.html' || url.pathname === '/viewer.js')) {
      const file = path.join(here, url.pathname.slice(1));
      const type = file.endsWith('.js') ? 'text/javascript' : 'text/html';
      res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' });
      res.end(fs.readFileSync(file));
    } else if (req.method === 'GET' && url.pathname === '/blank.html') {
      res.writeHead(200, { 'content-type': 'text/html', 'cache-control': 'no-store' });
      res.end('<!doctype html><meta charset="utf-8"><title>blank</title><body></body>');
    } else if (req.method === 'POST' && (url.pathname === '/open' || url.pathname === '/post-form')) {
      const input = JSON.parse(await readBody(req));
      let response;
      if (url.pathname === '/open') {
        response = await page.goto(String(input.url));
      } else {
        await page.goto(`http://127.0.0.1:${server.address().port}/blank.html`);
        [response] = await Promise.all([
          page.waitForNavigation(),
          page.evaluate(({ to, fields }) => {
            const form = document.createElement('form');
            form.method = 'POST';
            form.action = to;
            for (const [name, value] of Object.entries(fields)) {
              const field = document.createElement('input');
              field.type = 'hidden';
              field.name = name;
              field.value = value;
              form.appendChild(field);
            }
            document.body.appendChild(form);
            form.submit();
          }, { to: String(input.url), fields: input.fields || {} }),
        ]);
      }
      const text = await page.evaluate(() => (document.body ? document.body.innerText : ''));
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ status: response ? response.status() : null, url: page.url(), text }));
    } else if (req.method === 'POST' && parts[0] === 'send' && boxes[parts[1]]) {
      const message = JSON.parse(await readBody(req));
      boxes[parts[1]].push(message);
      deliver(parts[1]);
      res.writeHead(204);
      res.end();
    } else if (req.method === 'GET' && parts[0] === 'recv' && boxes[parts[1]]) {
      take(parts[1], Math.min(Number(url.searchParams.get('timeout') || 0), 30000), res);
    } else if (req.method === 'GET' && url.pathname === '/report') {
      const snapshot = page ? await page.evaluate(() => window.viewer.snapshot()) : null;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(snapshot));
    } else if (req.method === 'POST' && (url.pathname === '/fill' || url.pathname === '/click')) {
      const { selector, value } = JSON.parse(await readBody(req));
      if (url.pathname === '/fill') await page.fill(selector, String(value));
      else await page.click(selector);
      res.writeHead(204);
      res.end();
    } else if (req.method === 'POST' && url.pathname === '/select') {
      const { selector, value } = JSON.parse(await readBody(req));
      await page.selectOption(selector, String(value));
      res.writeHead(204);
      res.end();
    } else if (req.method === 'POST' && url.pathname === '/mouse') {
      const m = JSON.parse(await readBody(req));
      await page.locator(m.selector).scrollIntoViewIfNeeded();
      const box = await page.$eval(m.selector, (v) => {
        const r = v.getBoundingClientRect();
        return { left: r.left, top: r.top, width: r.width, height: r.height, w: v.videoWidth, h: v.videoHeight };
      });
      if (!(box.w > 0) || !(box.h > 0)) throw new Error(`${m.selector} shows no picture yet`);
      // The picture is fitted into the element and centred.
      const scale = Math.min(box.width / box.w, box.height / box.h);
      const left = box.left + (box.width - box.w * scale) / 2;
      const top = box.top + (box.height - box.h * scale) / 2;
      const x = left + (m.x ?? 0.5) * box.w * scale;
      const y = top + (m.y ?? 0.5) * box.h * scale;
      await page.mouse.move(x, y);
      if (m.action === 'down') await page.mouse.down({ button: m.button || 'left' });
      else if (m.action === 'up') await page.mouse.up({ button: m.button || 'left' });
      else if (m.action === 'wheel') await page.mouse.wheel(m.dx || 0, m.dy || 0);
      res.writeHead(204);
      res.end();
    } else if (req.method === 'POST' && url.pathname === '/key') {
      const { action, key } = JSON.parse(await readBody(req));
      if (action === 'down') await page.keyboard.down(key);
      else if (action === 'up') await page.keyboard.up(key);
      else await page.keyboard.press(key);
      res.writeHead(204);
      res.end();
    } else if (req.method === 'POST' && url.pathname === '/call') {
      const { name, args } = JSON.parse(await readBody(req));
      const result = await page.evaluate(([n, a]) => window.viewer[n](...a), [name, args || []]);
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(result ?? null));
    } else if (req.method === 'POST' && url.pathname === '/content') {
      const { html } = JSON.parse(await readBody(req));
      await page.setContent(String(html));
      res.writeHead(204);
      res.end();
    } else if (req.method === 'POST' && url.pathname === '/evaluate') {
      const { expression } = JSON.parse(await readBody(req));
      const value = await page.evaluate(String(expression));
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(value === undefined ? null : value));
    } else if (req.method === 'POST' && url.pathname === '/clock') {
      const { install, runFor } = JSON.parse(await readBody(req));
      if (install) {
        // Installed, the fake clock still follows the real one; paused, it
        // moves only when told, however slow the machine is.
        await page.clock.install();
        await page.clock.pauseAt(Date.now() + 60000);
      }
      if (runFor !== undefined) await page.clock.runFor(Number(runFor));
      res.writeHead(204);
      res.end();
    } else if (req.method === 'POST' && url.pathname === '/crash') {
      // Every descendant of this process, found before any of them dies.
      const table = [];
      for (const name of fs.readdirSync('/proc')) {
        if (!/^[0-9]+$/.test(name)) continue;
        try {
          // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
          const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
          table.push([Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])]);
        } catch {
          // gone meanwhile
        }
      }
      const doomed = new Set([process.pid]);
      for (let grew = true; grew; ) {
        grew = false;
        for (const [pid, ppid] of table) {
          if (doomed.has(ppid) && !doomed.has(pid)) {
            doomed.add(pid);
            grew = true;
          }
        }
      }
      doomed.delete(process.pid);
      for (const pid of doomed) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // gone already
        }
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ killed: doomed.size }));
      quitting = true;
      setImmediate(() => {
        if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
        process.exit(0);
      });
    } else if (req.method === 'GET' && url.pathname === '/lossy') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(relay ? relay.figures() : null));
    } else if (req.method === 'POST' && url.pathname === '/quit') {
      res.writeHead(204);
      res.end();
      setImmediate(() => quit(0));
    } else {
      res.writeHead(404);
      res.end();
    }
  } catch (err) {
    res.writeHead(500, { 'content-type': 'text/plain' });
    res.end(String(err));
  }
});

process.stdin.on('end', () => quit(0));
process.stdin.on('error', () => quit(0));
process.stdin.resume();
process.on('SIGTERM', () => quit(0));

server.listen(0, '127.0.0.1', async () => {
  const port = server.address().port;
  try {
    userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaly-chromium-'));
    // No time limit of its own on the start, a load or an action: on a
    // busy machine the browser alone may take half a minute to come up.
    // The test that drives it bounds a hang.
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath,
      headless: true,
      args: chromiumArgs,
      timeout: 0,
    });
    context.setDefaultTimeout(0);
    context.setDefaultNavigationTimeout(0);
    page = context.pages()[0] || (await context.newPage());
    page.on('console', (m) => process.stderr.write(`page: ${m.text()}\n`));
    page.on('pageerror', (e) => process.stderr.write(`page error: ${e}\n`));
    if (relay) {
      await page.exposeFunction('__lossyPortFor', (ip, port) => relay.portFor(ip, port));
      await page.addInitScript(lossyPageScript);
    }
    await page.goto(pageUrl || `http://127.0.0.1:${port}/viewer.html`);
    await page.waitForFunction(() => window.viewer !== undefined);
    process.stdout.write(`READY ${port}\n`);
  } catch (err) {
    process.stderr.write(`driver: ${err}\n`);
    process.stdout.write('FAILED\n');
    await quit(1);
  }
});
