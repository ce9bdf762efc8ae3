'use strict';
// The phone page's header reader against real files of each format (made by ImageMagick,
// tests/phone/fixtures) and a few hand-built boxes and cuts.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const imageHeader = require('../../relayd/phone/imageHeader.js');

const fixture = (name) => new Uint8Array(fs.readFileSync(path.join(__dirname, 'fixtures', name)));

function box(type, ...parts) {
  const body = Buffer.concat(parts.map((p) => Buffer.from(p)));
  const head = Buffer.alloc(8);
  head.writeUInt32BE(8 + body.length);
  head.write(type, 4, 'latin1');
  return Buffer.concat([head, body]);
}
const full = (type, ...parts) => box(type, [0, 0, 0, 0], ...parts);
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };

// A HEIF whose primary item (2) has a 4032x3024 ispe and a quarter turn; item 1 a tile's.
function heif(angle) {
  const ipco = box('ipco', full('ispe', u32(512), u32(512)), full('ispe', u32(4032), u32(3024)),
    box('irot', [angle]));
  // item 1 -> property 1; item 2 -> properties 2 (essential bit set) and 3.
  const ipma = full('ipma', u32(2), [0, 1, 1, 1], [0, 2, 2, 0x82, 3]);
  return new Uint8Array(Buffer.concat([
    box('ftyp', 'heic', [0, 0, 0, 0], 'mif1heic'),
    full('meta', full('hdlr', u32(0), 'pict', Buffer.alloc(13)), full('pitm', [0, 2]),
      box('iprp', ipco, ipma)),
  ]));
}

const cases = [
  ['exif-6-300x200.jpg', { width: 300, height: 200, orientation: 6 }],
  ['progressive-40x30.jpg', { width: 40, height: 30, orientation: 1 }],
  ['5x3.png', { width: 5, height: 3, orientation: 1 }],
  ['7x4.gif', { width: 7, height: 4, orientation: 1 }],
  ['lossy-9x6.webp', { width: 9, height: 6, orientation: 1 }],
  ['lossless-11x13.webp', { width: 11, height: 13, orientation: 1 }],
  ['alpha-17x19.webp', { width: 17, height: 19, orientation: 1 }],
  // A grid: the primary item's size, not its first tile's.
  ['64x48.heic', { width: 64, height: 48, orientation: 1 }],
];
for (const [name, expected] of cases) {
  assert.deepEqual(imageHeader(fixture(name)), expected, name);
}

// irot counts anticlockwise quarter turns.
assert.deepEqual(imageHeader(heif(1)), { width: 4032, height: 3024, orientation: 8 });
assert.deepEqual(imageHeader(heif(3)), { width: 4032, height: 3024, orientation: 6 });
assert.deepEqual(imageHeader.upright(imageHeader(heif(3))), { width: 3024, height: 4032 });
assert.deepEqual(imageHeader.upright(imageHeader(fixture('5x3.png'))), { width: 5, height: 3 });

// Cut before the size, or no image at all: not understood, never a guess.
const jpeg = fixture('exif-6-300x200.jpg');
const sof = jpeg.findIndex((v, i) => v === 0xff && jpeg[i + 1] === 0xc0);
const unknown = [
  ['jpeg cut before its frame header', jpeg.subarray(0, sof + 4)],
  ['png cut in IHDR', fixture('5x3.png').subarray(0, 20)],
  ['heif without its properties', heif(0).subarray(0, 60)],
  ['text', new TextEncoder().encode('definitely not an image')],
  ['empty', new Uint8Array(0)],
];
for (const [name, bytes] of unknown) {
  assert.equal(imageHeader(bytes), null, name);
}
console.log(`${cases.length + unknown.length + 4} header cases passed`);
