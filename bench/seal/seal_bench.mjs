// Sealing cost in Node: the page's sealer on a photo-sized buffer, through WebCrypto and
// through the vendored @noble code (what a phone on plain http runs).
// usage: node bench/seal/seal_bench.mjs [bytes (4500000)] [runs (7)]
// Prints one line per road: "seal <road> <bytes> median_ms <ms>".
import { webcrypto } from 'node:crypto';

if (!globalThis.crypto) globalThis.crypto = webcrypto;
const { seal } = await import(new URL('../../relayd/phone/seal.js', import.meta.url));

const bytes = Number(process.argv[2] || 4500000);
const runs = Number(process.argv[3] || 7);
const image = new Uint8Array(bytes);
for (let i = 0; i < bytes; i += 65536) {
  webcrypto.getRandomValues(image.subarray(i, Math.min(bytes, i + 65536)));
}
const key = webcrypto.getRandomValues(new Uint8Array(32));
for (const backend of ['webcrypto', 'noble']) {
  const times = [];
  await seal(key, '123456', image, 'image/jpeg', { backend }); // warm-up
  for (let r = 0; r < runs; r++) {
    const start = performance.now();
    await seal(key, '123456', image, 'image/jpeg', { backend });
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  console.log(`seal ${backend} ${bytes} median_ms ${times[times.length >> 1].toFixed(1)}`);
}
