// Decodes a gzip-compressed profile with an independent reader and prints a
// JSON summary: sample and period types, samples (values, function names
// innermost first, labels) and mapping file names.
'use strict';
const fs = require('fs');
const zlib = require('zlib');
const path = require('path');
const { Profile } = require(path.join(process.env.PLUMA_SOURCE_DIR, 'tests/node/node_modules/pprof-format'));

const p = Profile.decode(zlib.gunzipSync(fs.readFileSync(process.argv[2])));
const s = (i) => p.stringTable.strings[Number(i)];
const fn = new Map(p.function.map((f) => [Number(f.id), s(f.name)]));
const loc = new Map(p.location.map((l) => [Number(l.id), l.line.map((ln) => fn.get(Number(ln.functionId)))]));
const out = {
  firstString: s(0),
  sampleTypes: p.sampleType.map((t) => [s(t.type), s(t.unit)]),
  periodType: p.periodType ? [s(p.periodType.type), s(p.periodType.unit)] : null,
  period: Number(p.period),
  samples: p.sample.map((x) => ({
    values: x.value.map(Number),
    frames: x.locationId.flatMap((id) => loc.get(Number(id)) || []),
    labels: Object.fromEntries(x.label.map((l) => [s(l.key), s(l.str)])),
  })),
  mappings: p.mapping.map((m) => s(m.filename)),
};
process.stdout.write(JSON.stringify(out));
