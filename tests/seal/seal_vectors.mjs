// The phone page's sealer against the known answers the program is held to, through both of
// its roads: WebCrypto (secure contexts) and the vendored @noble code (plain http).
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import test from 'node:test';

if (!globalThis.crypto) globalThis.crypto = webcrypto;

const here = new URL('.', import.meta.url);
const { seal, sealBlob, open, keyFromText, sealedBytes, largestSealable, looksLikeImage } =
  await import(new URL('../../relayd/phone/seal.js', here));
const { vectors } = JSON.parse(readFileSync(new URL('vectors.json', here)));

const hex = (text) => Uint8Array.from(text.match(/../g) || [], (h) => parseInt(h, 16));
const toHex = (bytes) => Buffer.from(bytes).toString('hex');
const sha256 = async (bytes) => toHex(new Uint8Array(await webcrypto.subtle.digest('SHA-256', bytes)));
const plainOf = (v) => v.plain !== undefined ? hex(v.plain)
  : Uint8Array.from({ length: v.plainPattern }, (_, i) => (i * 31 + 7) % 256);

for (const backend of ['webcrypto', 'noble']) {
  test(`${backend}: known answers, sealed and opened`, async () => {
    assert.equal(vectors.length, 5);
    for (const v of vectors) {
      const plain = plainOf(v);
      const sealed = await seal(hex(v.key), v.code, plain, v.mediaType,
        { salt: hex(v.salt), chunkBytes: v.chunkBytes, backend });
      if (v.sealed !== undefined) assert.equal(toHex(sealed), v.sealed, v.name);
      else assert.equal(await sha256(sealed), v.sealedSha256, v.name);
      if (v.chunkBytes === 65536) assert.equal(sealed.length, sealedBytes(plain.length, v.code.length));
      // What the page uploads: the same bytes, never joined into one buffer on the way.
      const blob = await sealBlob(hex(v.key), v.code, plain, v.mediaType,
        { salt: hex(v.salt), chunkBytes: v.chunkBytes, backend });
      assert.equal(blob.type, 'application/vnd.fernpaste.sealed');
      assert.deepEqual(new Uint8Array(await blob.arrayBuffer()), sealed, v.name);
      const opened = await open(hex(v.key), v.code, sealed, { backend });
      assert.equal(opened.mediaType, v.mediaType, v.name);
      assert.deepEqual(opened.bytes, plain, v.name);
    }
  });

  test(`${backend}: a changed payload, another room or another key does not open`, async () => {
    const v = vectors[1];
    const cases = [
      ['a flipped bit in the header', (b) => { b[20] ^= 1; }, v.code, v.key],
      ['a flipped bit in the last record', (b) => { b[b.length - 3] ^= 1; }, v.code, v.key],
      ['the last record dropped', (b) => b.subarray(0, b.length - 24), v.code, v.key],
      ['another room', (b) => b, '123456', v.key],
      ['another key', (b) => b, v.code, v.key.replace(/^00/, '01')],
    ];
    for (const [name, change, code, key] of cases) {
      const payload = hex(v.sealed);
      const changed = change(payload) || payload;
      await assert.rejects(open(hex(key), code, changed, { backend }), Error, name);
    }
  });
}

test('a fresh salt for every image', async () => {
  const key = new Uint8Array(32);
  const image = new Uint8Array(100);
  const a = await seal(key, '123456', image, 'image/png');
  const b = await seal(key, '123456', image, 'image/png');
  assert.notDeepEqual(a.subarray(13, 45), b.subarray(13, 45));
});

test('the room key from the link, and the largest image within the cap', () => {
  assert.deepEqual(keyFromText('AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8'),
    Uint8Array.from({ length: 32 }, (_, i) => i));
  for (const bad of ['', 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh', // 42 characters
    'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9', // unused bits set
    'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=', 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdH+8']) {
    assert.equal(keyFromText(bad), null, bad);
  }
  const cap = 8 * 1024 * 1024;
  const largest = largestSealable(cap, 6);
  assert.equal(largest, 8386428);
  assert.ok(sealedBytes(largest, 6) <= cap);
  assert.ok(sealedBytes(largest + 1, 6) > cap);
});

test('the page judges what the relay cannot see inside a seal: the same signatures', () => {
  const rows = [
    ['\xff\xd8\xff\xe0', true], ['\x89PNG\r\n\x1a\n', true], ['GIF87a', true], ['GIF89a', true],
    ['II*\0', true], ['MM\0*', true], ['RIFF\x10\0\0\0WEBPVP8 ', true],
    ['\0\0\0\x18ftypheic', true], ['\0\0\0\x18ftypmif1', true],
    ['\xff\xd8', false], ['GIF89', false], ['RIFF\x10\0\0\0WAVE', false],
    ['\0\0\0\x18ftypavif', false], ['BM\x3a\0', false], ['<svg/>', false], ['', false],
  ];
  for (const [text, image] of rows) {
    assert.equal(looksLikeImage(Uint8Array.from(text, (c) => c.charCodeAt(0))), image, JSON.stringify(text));
  }
});
