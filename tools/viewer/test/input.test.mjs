// The viewer's mouse and keyboard as the host's commands: where on the
// shown picture a point falls, and the button, wheel and key commands.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  LINE_PIXELS,
  PAGE_PIXELS,
  buttonMessage,
  keyMessage,
  modifierMask,
  pictureRect,
  pointerPosition,
  wheelMessage,
} from '../input.mjs';

test('a point on the picture as fractions of it, the empty bands beside a fitted picture left out', () => {
  // 1000 x 400 element, 1920 x 1080 picture: 711.1 x 400, bands of 144.4 left and right.
  const box = { left: 10, top: 20, width: 1000, height: 400 };
  const picture = { width: 1920, height: 1080 };
  const rect = pictureRect(box, picture);
  assert.ok(Math.abs(rect.width - 711.111) < 0.001 && rect.height === 400, JSON.stringify(rect));
  assert.ok(Math.abs(rect.left - (10 + 144.444)) < 0.001 && rect.top === 20);
  const left = rect.left;
  const cases = [
    ['top-left corner', left, 20, false, { x: 0, y: 0 }],
    ['bottom-right corner', left + rect.width, 420, false, { x: 1, y: 1 }],
    ['the middle', left + rect.width / 2, 220, false, { x: 0.5, y: 0.5 }],
    ['a quarter across', left + rect.width / 4, 120, false, { x: 0.25, y: 0.25 }],
    ['on the band beside', left - 1, 220, false, null],
    ['below', left + 10, 421, false, null],
    ['on the band, clamped', left - 50, 220, true, { x: 0, y: 0.5 }],
    ['far right, clamped', 5000, -5, true, { x: 1, y: 0 }],
    ['not a number', NaN, 220, true, null],
  ];
  for (const [name, x, y, clamp, want] of cases) assert.deepEqual(pointerPosition(x, y, box, picture, clamp), want, name);
  // A tall element: the bands are above and below.
  assert.deepEqual(pointerPosition(50, 5, { left: 0, top: 0, width: 100, height: 1000 }, { width: 100, height: 100 }), null);
  assert.deepEqual(pointerPosition(50, 500, { left: 0, top: 0, width: 100, height: 1000 }, { width: 100, height: 100 }), { x: 0.5, y: 0.5 });
  // No picture yet (the video has no size): nothing.
  assert.equal(pointerPosition(5, 5, box, { width: 0, height: 0 }, true), null);
  // Five decimal places.
  assert.deepEqual(pointerPosition(1, 2, { left: 0, top: 0, width: 3, height: 3 }, { width: 3, height: 3 }), { x: 0.33333, y: 0.66667 });
});

test('buttons, wheel and keys', () => {
  const at = { x: 0.25, y: 0.75 };
  assert.deepEqual(buttonMessage(0, true, at, 1, 0), { t: 'btn', x: 0.25, y: 0.75, b: 0, down: true, mods: 0 });
  assert.deepEqual(buttonMessage(2, false, at, 0, 3), { t: 'btn', x: 0.25, y: 0.75, b: 2, down: false, mods: 3 });
  assert.equal(buttonMessage(1, true, at, 2, 0).n, 2, 'a double click');
  assert.equal(buttonMessage(0, true, at, 5, 0).n, 3, 'at most a triple click');
  assert.equal(buttonMessage(3, true, at, 1, 0), null, 'back');
  assert.equal(buttonMessage(4, true, at, 1, 0), null, 'forward');
  assert.equal(modifierMask({ shiftKey: true, ctrlKey: false, altKey: true, metaKey: true }), 13);
  assert.equal(modifierMask({}), 0);

  assert.deepEqual(wheelMessage(0, 120), { t: 'wheel', dx: 0, dy: 120 });
  assert.deepEqual(wheelMessage(-3, 0, 1), { t: 'wheel', dx: -3 * LINE_PIXELS, dy: 0 });
  assert.deepEqual(wheelMessage(0, 1, 2), { t: 'wheel', dx: 0, dy: PAGE_PIXELS });
  assert.equal(wheelMessage(0, 0), null);
  assert.equal(wheelMessage(NaN, undefined), null);

  assert.deepEqual(keyMessage('KeyA', true), { t: 'key', code: 'KeyA', down: true });
  assert.deepEqual(keyMessage('ShiftLeft', false), { t: 'key', code: 'ShiftLeft', down: false });
  for (const bad of ['', 'Unidentified', undefined]) assert.equal(keyMessage(bad, true), null, String(bad));
});
