// Node's URL class (WHATWG URL, a C++ parser in Node 20) on the same list as
// url_bench: parse each line with `new URL()`, read its href, best time per URL.
//   node bench/url_node.mjs [FILE] [ROUNDS]
// With --long-hosts, the same hosts of many non-ASCII labels as url_bench --long-hosts.
//   node bench/url_node.mjs --long-hosts [ROUNDS]
import { readFileSync } from 'node:fs';

if (process.argv[2] === '--long-hosts') {
  const rounds = Math.max(1, Number(process.argv[3] ?? 3));
  for (const labels of [64 << 10, 256 << 10, 1 << 20]) {
    const host = Array(labels).fill('\u00FC').join('.');
    const bytes = Buffer.byteLength(host);
    let best = Infinity;
    for (let round = 0; round < rounds; ++round) {
      const start = process.hrtime.bigint();
      const url = new URL(`https://${host}/`);
      best = Math.min(best, Number(process.hrtime.bigint() - start));
      if (url.hostname.length !== labels * 8 - 1) throw new Error('unexpected host');
    }
    console.log(`node ${process.version} URL: host of ${String(labels).padStart(7)} labels \u00FC ` +
                `(${String(bytes).padStart(7)} bytes): ${(best / 1e6).toFixed(1).padStart(7)} ms, ` +
                `${(best / bytes).toFixed(1).padStart(5)} ns/byte (best of ${rounds})`);
  }
  process.exit(0);
}

const file = process.argv[2] ?? new URL('../../shared/testdata/url/bench-urls-kasztp.txt', import.meta.url);
const rounds = Math.max(1, Number(process.argv[3] ?? 20));
const lines = readFileSync(file, 'utf8').split('\n').filter((line) => line.length > 0);

let valid = 0;
let hrefBytes = 0;
let bestNs = Infinity;
for (let round = 0; round < rounds + 2; ++round) { // two warm-up rounds
  let roundValid = 0;
  let roundBytes = 0;
  const start = process.hrtime.bigint();
  for (const line of lines) {
    let url;
    try {
      url = new URL(line);
    } catch {
      continue;
    }
    ++roundValid;
    roundBytes += url.href.length;
  }
  const ns = Number(process.hrtime.bigint() - start) / lines.length;
  if (round >= 2) bestNs = Math.min(bestNs, ns);
  valid = roundValid;
  hrefBytes = roundBytes;
}
console.log(`node ${process.version} URL: ${lines.length} urls, ${valid} valid, ${hrefBytes} href chars, ` +
            `${bestNs.toFixed(1)} ns/url (best of ${rounds} rounds)`);
