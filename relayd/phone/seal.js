// Seals images for the computer (docs/sealed-format.md): the relay carries them and cannot
// read them. WebCrypto where the page is a secure context; on plain http, where browsers hide
// crypto.subtle, the same HKDF and AES-GCM from the vendored, pinned @noble packages.

export const SEALED_TYPE = 'application/vnd.fernpaste.sealed';
export const CHUNK_BYTES = 65536;

var MAGIC = [0x89, 0x46, 0x50, 0x53, 0x45, 0x41, 0x4c, 0x0a];
var VERSION = 1;
var SALT_BYTES = 32;
var TAG_BYTES = 16;
var METADATA_BYTES = 64;
var INFO = new TextEncoder().encode('fernpaste sealed image v1');

// The room key from the link's "k": 32 bytes in base64url without padding; null otherwise.
export function keyFromText(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]{43}$/.test(text)) return null;
  var binary;
  try {
    binary = atob(text.replace(/-/g, '+').replace(/_/g, '/') + '=');
  } catch (e) {
    return null;
  }
  var key = new Uint8Array(32);
  for (var i = 0; i < 32; i++) key[i] = binary.charCodeAt(i);
  // The last character carries two unused bits: only one text per key.
  return keyText(key) === text ? key : null;
}

function keyText(key) {
  var binary = '';
  for (var i = 0; i < key.length; i++) binary += String.fromCharCode(key[i]);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// What sealing adds to an image of `size` bytes for a room code of `codeLength` characters.
export function sealedBytes(size, codeLength) {
  return 46 + codeLength + METADATA_BYTES + TAG_BYTES + size +
    Math.ceil(size / CHUNK_BYTES) * TAG_BYTES;
}

// The largest image whose sealed payload stays within `cap` bytes.
export function largestSealable(cap, codeLength) {
  var size = cap - (46 + codeLength + METADATA_BYTES + TAG_BYTES);
  size -= Math.ceil(size / CHUNK_BYTES) * TAG_BYTES;
  while (size > 0 && sealedBytes(size, codeLength) > cap) size--;
  return Math.max(0, size);
}

// Whether the bytes begin like an image the computer decodes (JPEG, PNG, GIF, WebP, TIFF,
// HEIC/HEIF): what relayd judges for plain uploads, judged here since it cannot see inside
// a sealed one.
export function looksLikeImage(bytes) {
  function at(offset, text) {
    for (var i = 0; i < text.length; i++) {
      if (bytes[offset + i] !== text.charCodeAt(i)) return false;
    }
    return bytes.length >= offset + text.length;
  }
  if (at(0, '\xff\xd8\xff') || at(0, '\x89PNG\r\n\x1a\n') || at(0, 'GIF87a') ||
      at(0, 'GIF89a') || at(0, 'II*\0') || at(0, 'MM\0*')) {
    return true;
  }
  if (at(0, 'RIFF') && at(8, 'WEBP')) return true;
  return at(4, 'ftyp') && ['heic', 'heix', 'heim', 'heis', 'mif1', 'msf1'].some(function (brand) {
    return at(8, brand);
  });
}

function header(code, salt, chunkBytes) {
  var codeBytes = new TextEncoder().encode(code);
  var out = new Uint8Array(46 + codeBytes.length);
  out.set(MAGIC, 0);
  out[8] = VERSION;
  new DataView(out.buffer).setUint32(9, chunkBytes);
  out.set(salt, 13);
  out[45] = codeBytes.length;
  out.set(codeBytes, 46);
  return out;
}

function nonce(base, index, last) {
  var out = new Uint8Array(base);
  var counter = new Uint8Array(12);
  var view = new DataView(counter.buffer);
  view.setUint32(3, Math.floor(index / 4294967296));
  view.setUint32(7, index >>> 0);
  counter[11] = last ? 1 : 0;
  for (var i = 0; i < 12; i++) out[i] ^= counter[i];
  return out;
}

function subtleAvailable() {
  return typeof globalThis.crypto !== 'undefined' && !!globalThis.crypto.subtle;
}

// One image's key and nonce base, and a function that seals or opens one record.
async function webcryptoRecords(roomKey, salt, aad) {
  var subtle = globalThis.crypto.subtle;
  var ikm = await subtle.importKey('raw', roomKey, 'HKDF', false, ['deriveBits']);
  var bits = new Uint8Array(await subtle.deriveBits(
    { name: 'HKDF', hash: 'SHA-256', salt: salt, info: INFO }, ikm, 44 * 8));
  var key = await subtle.importKey('raw', bits.slice(0, 32), 'AES-GCM', false,
    ['encrypt', 'decrypt']);
  var base = bits.slice(32);
  function params(index, last) {
    return { name: 'AES-GCM', iv: nonce(base, index, last), additionalData: aad, tagLength: 128 };
  }
  return {
    seal: async function (index, last, plain) {
      return new Uint8Array(await subtle.encrypt(params(index, last), key, plain));
    },
    open: async function (index, last, record) {
      return new Uint8Array(await subtle.decrypt(params(index, last), key, record));
    }
  };
}

var noble = null;
async function nobleRecords(roomKey, salt, aad) {
  if (!noble) {
    var loaded = await Promise.all([
      import('./vendor/noble-ciphers/aes.js'),
      import('./vendor/noble-hashes/hkdf.js'),
      import('./vendor/noble-hashes/sha2.js')
    ]);
    noble = { gcm: loaded[0].gcm, hkdf: loaded[1].hkdf, sha256: loaded[2].sha256 };
  }
  var bits = noble.hkdf(noble.sha256, roomKey, salt, INFO, 44);
  var key = bits.slice(0, 32);
  var base = bits.slice(32);
  return {
    seal: async function (index, last, plain) {
      return noble.gcm(key, nonce(base, index, last), aad).encrypt(plain);
    },
    open: async function (index, last, record) {
      return noble.gcm(key, nonce(base, index, last), aad).decrypt(record);
    }
  };
}

function records(backend, roomKey, salt, aad) {
  if (backend === 'noble' || (backend !== 'webcrypto' && !subtleAvailable())) {
    return nobleRecords(roomKey, salt, aad);
  }
  return webcryptoRecords(roomKey, salt, aad);
}

// The sealed payload's pieces in order: the header, then each record. All records are sealed
// at once: Chromium runs WebCrypto's work off the page's thread, and on a phone-sized image
// every full copy of it counts, so the pieces are not joined here.
async function sealedParts(roomKey, code, bytes, mediaType, options) {
  options = options || {};
  var chunkBytes = options.chunkBytes || CHUNK_BYTES;
  var salt = options.salt || globalThis.crypto.getRandomValues(new Uint8Array(SALT_BYTES));
  var type = new TextEncoder().encode(mediaType);
  if (roomKey.length !== 32 || salt.length !== SALT_BYTES || type.length < 1 || type.length > 55 ||
      chunkBytes < 1 || chunkBytes > CHUNK_BYTES || !/^[\x21-\x7e]+$/.test(mediaType)) {
    throw new Error('cannot seal with these parameters');
  }
  var aad = header(code, salt, chunkBytes);
  var cipher = await records(options.backend, roomKey, salt, aad);
  var chunks = Math.ceil(bytes.length / chunkBytes);
  var metadata = new Uint8Array(METADATA_BYTES);
  var view = new DataView(metadata.buffer);
  view.setUint32(0, Math.floor(bytes.length / 4294967296));
  view.setUint32(4, bytes.length >>> 0);
  metadata[8] = type.length;
  metadata.set(type, 9);
  var pending = [aad, cipher.seal(0, chunks === 0, metadata)];
  for (var i = 0; i < chunks; i++) {
    var chunk = bytes.subarray(i * chunkBytes, Math.min(bytes.length, (i + 1) * chunkBytes));
    pending.push(cipher.seal(i + 1, i + 1 === chunks, chunk));
  }
  return Promise.all(pending);
}

// Seals `bytes` (a Uint8Array) of media type `mediaType` for room `code`. `options`: salt
// (random when absent), chunkBytes, backend ('webcrypto' or 'noble'; by default WebCrypto
// when the page has it). Resolves to the payload as a Uint8Array.
export async function seal(roomKey, code, bytes, mediaType, options) {
  var parts = await sealedParts(roomKey, code, bytes, mediaType, options);
  var total = 0;
  parts.forEach(function (part) { total += part.length; });
  var out = new Uint8Array(total);
  var at = 0;
  parts.forEach(function (part) { out.set(part, at); at += part.length; });
  return out;
}

// The same payload as the Blob the page uploads, made from the pieces without joining them.
export async function sealBlob(roomKey, code, bytes, mediaType, options) {
  return new Blob(await sealedParts(roomKey, code, bytes, mediaType, options),
    { type: SEALED_TYPE });
}

// Opens a payload sealed for room `code`; rejects when it does not open. The computer opens
// with its own code; this half serves the known-answer tests.
export async function open(roomKey, code, payload, options) {
  options = options || {};
  for (var m = 0; m < MAGIC.length; m++) {
    if (payload[m] !== MAGIC[m]) throw new Error('not sealed');
  }
  if (payload[8] !== VERSION) throw new Error('unknown version');
  var view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  var chunkBytes = view.getUint32(9);
  var codeLength = payload[45];
  var headerBytes = 46 + codeLength;
  var named = new TextDecoder().decode(payload.subarray(46, headerBytes));
  if (named !== code) throw new Error('another room');
  var rest = payload.length - headerBytes - METADATA_BYTES - TAG_BYTES;
  var piece = chunkBytes + TAG_BYTES;
  if (chunkBytes < 1 || chunkBytes > CHUNK_BYTES || rest < 0) throw new Error('malformed');
  var chunks = Math.ceil(rest / piece);
  if (chunks > 0 && rest - (chunks - 1) * piece <= TAG_BYTES) throw new Error('malformed');
  var aad = payload.slice(0, headerBytes);
  var cipher = await records(options.backend, roomKey, payload.slice(13, 45), aad);
  var at = headerBytes + METADATA_BYTES + TAG_BYTES;
  var metadata = await cipher.open(0, chunks === 0, payload.slice(headerBytes, at));
  var pending = [];
  for (var i = 1; i <= chunks; i++) {
    pending.push(cipher.open(i, i === chunks, payload.slice(at, Math.min(at + piece, payload.length))));
    at += piece;
  }
  var parts = await Promise.all(pending);
  var size = 0;
  parts.forEach(function (part) { size += part.length; });
  var meta = new DataView(metadata.buffer, metadata.byteOffset, metadata.byteLength);
  if (meta.getUint32(0) * 4294967296 + meta.getUint32(4) !== size) throw new Error('bad metadata');
  var bytes = new Uint8Array(size);
  var filled = 0;
  parts.forEach(function (part) { bytes.set(part, filled); filled += part.length; });
  return { mediaType: new TextDecoder().decode(metadata.subarray(9, 9 + metadata[8])), bytes: bytes };
}
