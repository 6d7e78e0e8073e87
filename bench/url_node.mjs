// Node's URL class (WHATWG URL, a C++ parser in Node 20) on the same list as
// url_bench: parse each line with `new URL()`, read its href, best time per URL.
//   node bench/url_node.mjs [FILE] [ROUNDS]
import { readFileSync } from 'node:fs';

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
