// Decodes Arrow IPC files with the independent apache-arrow reader and
// prints one canonical JSON dump per file: schema metadata, fields (name,
// type, nullability, metadata), the number of record batches and every
// value, one line per file. 64-bit integers and timestamps print as decimal texts, floats as
// texts with NaN/Inf/-Inf spelled out, binary as hex.
'use strict';
const fs = require('fs');
const path = require('path');
const modules = process.env.ARROW_NODE_MODULES || path.join(__dirname, '..', 'node', 'node_modules');
const arrow = require(path.join(modules, 'apache-arrow'));

function pairs(map) {
  return Array.from(map ? map.entries() : []);
}

function cell(vec, data, i) {
  if (!vec.isValid(i)) return null;
  const t = vec.type;
  switch (t.typeId) {
    case arrow.Type.Int: {
      const v = vec.get(i);
      return String(v);
    }
    case arrow.Type.Float: {
      const v = vec.get(i);
      if (Number.isNaN(v)) return 'NaN';
      if (v === Infinity) return 'Inf';
      if (v === -Infinity) return '-Inf';
      return String(v);
    }
    case arrow.Type.Utf8:
      return vec.get(i);
    case arrow.Type.Binary:
      return 'hex:' + Buffer.from(vec.get(i)).toString('hex');
    case arrow.Type.Bool:
      return vec.get(i);
    case arrow.Type.Timestamp:
      return String(data.values[data.offset + i]);
    default:
      return 'unsupported:' + String(t);
  }
}

function dump(file) {
  const buf = fs.readFileSync(file);
  const reader = arrow.RecordBatchReader.from(buf);
  reader.open();
  if (!reader.isFile()) throw new Error(file + ': not an Arrow IPC file');
  const schema = reader.schema;
  const out = {
    metadata: pairs(schema.metadata),
    fields: schema.fields.map((f) => ({
      name: f.name, type: String(f.type), nullable: f.nullable, metadata: pairs(f.metadata),
    })),
    batches: reader.numRecordBatches,
    columns: schema.fields.map(() => []),
  };
  // A file without record batches still yields one empty batch when
  // iterated; only the footer's count is authoritative.
  for (const batch of out.batches > 0 ? reader : []) {
    schema.fields.forEach((f, j) => {
      const vec = batch.getChildAt(j);
      const data = vec.data[0];
      for (let i = 0; i < vec.length; i++) out.columns[j].push(cell(vec, data, i));
    });
  }
  return out;
}

const files = process.argv.slice(2);
for (const f of files) process.stdout.write(JSON.stringify(dump(f)) + '\n');
