// The page's join form carries the label the support window sends people
// to: "Connect with an ID", as its visible heading and its accessible name.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const page = fs.readFileSync(path.join(here, '../index.html'), 'utf8');

test('the join form is labelled "Connect with an ID" by a heading inside it', () => {
  const form = page.match(/<form\b([^>]*)>([\s\S]*?)<\/form>/);
  assert.ok(form, 'the page has a form');
  assert.match(form[1], /\bid="join"/);
  const labelledBy = form[1].match(/\baria-labelledby="([^"]+)"/);
  assert.ok(labelledBy, 'the form names its label');
  const heading = form[2].match(new RegExp(`<(h[1-6])\\b[^>]*\\bid="${labelledBy[1]}"[^>]*>([^<]*)</\\1>`));
  assert.ok(heading, 'the label is a heading inside the form');
  assert.equal(heading[2].trim(), 'Connect with an ID');
});
