// A REST server for tests: json-server over a data file the test writes,
// answering a collection the way a document database lists documents,
// {"total_rows": <all matching>, "rows": [...]} (the Link and X-Total-Count
// headers of json-server's paging stay as they are). Run as
//   node json_server.js DATA_FILE PORT_FILE
// It listens on a port the system picks and writes it to PORT_FILE once it
// accepts connections, so no other test's server can take it in between.
const jsonServer = require('json-server');

const fs = require('fs');

const [file, portFile] = process.argv.slice(2);
const server = jsonServer.create();
const router = jsonServer.router(file);
router.render = (req, res) => {
  const data = res.locals.data;
  if (!Array.isArray(data)) return res.jsonp(data);
  const total = res.get('X-Total-Count');
  res.jsonp({ total_rows: total === undefined ? data.length : Number(total), rows: data });
};
server.use(jsonServer.defaults({ logger: false, static: '/nonexistent' }));
server.use(router);
const listener = server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(portFile + '.tmp', String(listener.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});
