// Validates spec documents against the spec schema with an independent
// JSON Schema validator (ajv, draft-07, the draft of the schema).
// Usage: SPEC_NODE_MODULES=dir node spec_schema_check.js SCHEMA FILE...
// Prints one line per file: "valid" or "invalid <first error>".
"use strict";
const path = require("path");
const fs = require("fs");
const modules = process.env.SPEC_NODE_MODULES;
const Ajv = require(path.join(modules, "ajv")).default;
const [schemaPath, ...files] = process.argv.slice(2);
const ajv = new Ajv({ allErrors: true, strict: true });
const validate = ajv.compile(JSON.parse(fs.readFileSync(schemaPath, "utf8")));
for (const file of files) {
  let doc;
  try {
    doc = JSON.parse(fs.readFileSync(file, "utf8"));
  } catch (e) {
    console.log("invalid not JSON: " + e.message.split("\n")[0]);
    continue;
  }
  if (validate(doc)) {
    console.log("valid");
  } else {
    const e = validate.errors[0];
    console.log("invalid " + (e.instancePath || "/") + " " + e.message);
  }
}
