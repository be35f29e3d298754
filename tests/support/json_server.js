// A REST server for tests: json-server over a data file the test writes,
// answering a collection the way a document database lists documents,
// {"total_rows": <all matching>, "rows": [...]} (the Link and X-Total-Count
// headers of json-server's paging stay as they are). Run as
//   node json_server.js DATA_FILE PORT
const jsonServer = require('json-server');

const [file, port] = process.argv.slice(2);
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
server.listen(Number(port), '127.0.0.1');
