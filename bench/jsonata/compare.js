// Reference timings for compare.sh: the same expressions and inputs as
// jsonata_compare, evaluated with the reference implementation.
// usage: node compare.js EXPRS.json DATASET5 LARGE
const fs = require('fs');
const path = require('path');
const jsonata = require(path.join(process.env.PLUMA_SOURCE_DIR || '.', 'tests/node/node_modules/jsonata'));

async function timeIt(expr, input) {
  let iterations = 0;
  const start = process.hrtime.bigint();
  const budget = 400n * 1000000n;
  do {
    await expr.evaluate(input);
    iterations++;
  } while (process.hrtime.bigint() - start < budget || iterations < 3);
  return Number(process.hrtime.bigint() - start) / 1000 / iterations;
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
