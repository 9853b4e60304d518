// The viewer's mouse and keyboard as the host's input commands: where on the
// shown picture the pointer is (as fractions 0 to 1 of the picture), which
// button, wheel and key a browser event names, and the modifier bits of a
// button command. Pure functions of the event's values; the page hands them
// the element's geometry and sends what they answer.

// The rectangle (in the element's client coordinates) in which a video
// element shows its picture: the picture is scaled to fit the element and
// centred, the rest of the element stays empty (the default "contain" fit).
// `box`: {left, top, width, height}; `picture`: {width, height} in pixels.
// Null while the picture's size is not known.
export function pictureRect(box, picture) {
  if (!box || !picture || !(picture.width > 0) || !(picture.height > 0) || !(box.width > 0) || !(box.height > 0)) {
    return null;
  }
  const scale = Math.min(box.width / picture.width, box.height / picture.height);
  const width = picture.width * scale;
  const height = picture.height * scale;
  return {
    left: box.left + (box.width - width) / 2,
    top: box.top + (box.height - height) / 2,
    width,
    height,
  };
}

// The place of a client point on the picture as {x, y}, each a fraction 0
// to 1 of the picture's width and height, or null when the point is outside
// the picture (on the empty bands beside or above it) or the picture is
// unknown. `clamp`: answer the nearest place on the picture instead of null
// (for a button held down while the pointer leaves the picture).
export function pointerPosition(clientX, clientY, box, picture, clamp = false) {
  const rect = pictureRect(box, picture);
  if (!rect || !Number.isFinite(clientX) || !Number.isFinite(clientY)) return null;
  let x = (clientX - rect.left) / rect.width;
  let y = (clientY - rect.top) / rect.height;
  const inside = x >= 0 && x <= 1 && y >= 0 && y <= 1;
  if (!inside && !clamp) return null;
  x = Math.min(Math.max(x, 0), 1);
  y = Math.min(Math.max(y, 0), 1);
  return { x: round(x), y: round(y) };
}

// Five decimal places are finer than any screen's pixels.
function round(v) {
  return Math.round(v * 100000) / 100000;
}

// The modifier bits of a button command: 1 shift, 2 control, 4 option (Alt),
// 8 command (Meta).
export function modifierMask(e) {
  return (e.shiftKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.altKey ? 4 : 0) | (e.metaKey ? 8 : 0);
}

export function moveMessage(position) {
  return { t: 'move', x: position.x, y: position.y };
}

// A press or release of the browser's button `button` (0 main, 1 middle
// (the wheel), 2 secondary: the host's numbering too); null for the back
// and forward buttons, which the host has no use for. `clicks`: the
// browser's click count (event.detail) on a press.
export function buttonMessage(button, down, position, clicks, mods) {
  if (button !== 0 && button !== 1 && button !== 2) return null;
  const m = { t: 'btn', x: position.x, y: position.y, b: button, down: Boolean(down), mods };
  if (Number.isInteger(clicks) && clicks > 1) m.n = Math.min(clicks, 3);
  return m;
}

// The browser's wheel deltas in pixels: deltaMode 0 is pixels, 1 lines, 2
// pages. Null when the wheel did not move.
export const LINE_PIXELS = 16;
export const PAGE_PIXELS = 800;
export function wheelMessage(deltaX, deltaY, deltaMode = 0) {
  const unit = deltaMode === 1 ? LINE_PIXELS : deltaMode === 2 ? PAGE_PIXELS : 1;
  const dx = Number.isFinite(deltaX) ? deltaX * unit : 0;
  const dy = Number.isFinite(deltaY) ? deltaY * unit : 0;
  if (dx === 0 && dy === 0) return null;
  return { t: 'wheel', dx, dy };
}

// A key by its physical-key code ("KeyA", "ShiftLeft"); null for an event
// without one (some virtual keyboards, composition).
export function keyMessage(code, down) {
  if (typeof code !== 'string' || code.length === 0 || code === 'Unidentified') return null;
  return { t: 'key', code, down: Boolean(down) };
}

// Lets go of every key and button the host holds down for this viewer
// (sent when the picture loses the keyboard focus).
export const RELEASE = Object.freeze({ t: 'release' });
