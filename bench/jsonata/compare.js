// Reference timings for compare.sh: the same expressions and inputs as
// jsonata_compare, evaluated with the reference implementation.
// usage: node compare.js EXPRS.json DATASET5 LARGE
const fs = require('fs');
const path = require('path');
const jsonata = require(path.join(process.env.PLUMA_SOURCE_DIR || '.', 'tests/node/node_modules/jsonata'));

// Microseconds per evaluation: the best of batches of >= 20 ms each
// (>= 3 batches, >= 1 s in all), as jsonata_compare measures ours.
async function timeIt(expr, input) {
  const begin = process.hrtime.bigint();
  let best = -1;
  for (let batches = 0; batches < 3 || process.hrtime.bigint() - begin < 1000n * 1000000n; batches++) {
    let iterations = 0;
    const start = process.hrtime.bigint();
    do {
      await expr.evaluate(input);
      iterations++;
    } while (process.hrtime.bigint() - start < 20n * 1000000n);
    const us = Number(process.hrtime.bigint() - start) / 1000 / iterations;
    if (best < 0 || us < best) best = us;
  }
  return best;
}

(async () => {
  const [exprsFile, smallFile, largeFile] = process.argv.slice(2);
  const exprs = JSON.parse(fs.readFileSync(exprsFile, 'utf8'));
  const inputs = { dataset5: JSON.parse(fs.readFileSync(smallFile, 'utf8')), large: JSON.parse(fs.readFileSync(largeFile, 'utf8')) };
  for (const name of ['dataset5', 'large']) {
    for (const e of exprs[name]) {
      const us = await timeIt(jsonata(e), inputs[name]);
      console.log(JSON.stringify({ dataset: name, expr: e, us }));
    }
  }
})();
