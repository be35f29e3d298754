// For comparison: apache-arrow's own tableToIPC (file format) on the same
// shapes as encode_bench.cpp: 1,000,000 nullable float64 values and
// 1,000,000 strings of 16 bytes on average.
'use strict';
const path = require('path');
const modules = process.env.ARROW_NODE_MODULES || path.join(__dirname, '..', '..', 'tests', 'node', 'node_modules');
const arrow = require(path.join(modules, 'apache-arrow'));

const N = 1000000;
function time(name, bytes, fn) {
  fn();  // warm up
  const runs = 10;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < runs; i++) fn();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6 / runs;
  console.log(`${name}: ${ms.toFixed(2)} ms/op, ${(bytes / 1e6 / (ms / 1000)).toFixed(0)} MB/s`);
}

const floats = new Array(N);
for (let i = 0; i < N; i++) floats[i] = i % 10 === 3 ? null : (i % 100000) / 7;
const fvec = arrow.vectorFromArray(floats, new arrow.Float64());
const floatTable = new arrow.Table({ v: fvec });
time('tableToIPC nullable float64', N * 8 + N / 8, () => arrow.tableToIPC(floatTable, 'file'));

let bytes = 0;
const strs = new Array(N);
for (let i = 0; i < N; i++) {
  const len = 8 + (i * 7919) % 17;
  strs[i] = String.fromCharCode(97 + (i % 26)).repeat(len);
  bytes += len;
}
const svec = arrow.vectorFromArray(strs, new arrow.Utf8());
const strTable = new arrow.Table({ s: svec });
time('tableToIPC strings', bytes, () => arrow.tableToIPC(strTable, 'file'));
