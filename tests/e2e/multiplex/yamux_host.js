// A host that multiplexes its gRPC connections over one connection to the
// plugin's socket, written from the yamux wire format alone (no code shared
// with the plugin). Each yamux stream carries its own HTTP/2 connection,
// with TLS on top of the stream when the plugin announced a certificate.
//
// Usage: node yamux_host.js <config.json>
// config: { socket, serverCertBase64 (empty: plain), clientCert, clientKey,
//           dataSourceURL }
// Prints one "name=value" line per observation; the calling test checks them.
'use strict';
const fs = require('fs');
const net = require('net');
const http2 = require('http2');
const tls = require('tls');
const { Duplex } = require('stream');

const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const HEADER = 12;
const WINDOW = 256 * 1024;
const DATA = 0, WINDOW_UPDATE = 1, PING = 2, GO_AWAY = 3;
const SYN = 1, ACK = 2, FIN = 4, RST = 8;

function header(type, flags, id, length) {
  const h = Buffer.alloc(HEADER);
  h[0] = 0;
  h[1] = type;
  h.writeUInt16BE(flags, 2);
  h.writeUInt32BE(id, 4);
  h.writeUInt32BE(length >>> 0, 8);
  return h;
}

class YamuxStream extends Duplex {
  constructor(session, id) {
    super();
    this.session = session;
    this.id = id;
    this.sendWindow = WINDOW;
    this.unacked = 0;
    this.pending = [];
    this.acked = false;
    this.wasReset = false;
  }
  _read() {}
  _write(chunk, _enc, cb) {
    this.pending.push([chunk, cb]);
    this.flush();
  }
  _final(cb) {
    this.session.send(header(DATA, FIN, this.id, 0));
    cb();
  }
  _destroy(err, cb) {
    if (!this.wasReset && !this.session.closed) this.session.send(header(WINDOW_UPDATE, RST, this.id, 0));
    this.session.streams.delete(this.id);
    cb(err);
  }
  flush() {
    while (this.pending.length && this.sendWindow > 0) {
      const [chunk, cb] = this.pending[0];
      const n = Math.min(chunk.length, this.sendWindow, 16384);
      this.session.send(Buffer.concat([header(DATA, 0, this.id, n), chunk.subarray(0, n)]));
      this.sendWindow -= n;
      if (n === chunk.length) {
        this.pending.shift();
        cb();
      } else {
        this.pending[0][0] = chunk.subarray(n);
      }
    }
  }
  received(payload) {
    this.push(payload);
    this.unacked += payload.length;
    if (this.unacked >= WINDOW / 2) {
      this.session.send(header(WINDOW_UPDATE, 0, this.id, this.unacked));
      this.unacked = 0;
    }
  }
  // Resolves when the plugin answers the open with ACK (true) or RST (false).
  answered() {
    if (this.acked || this.wasReset) return Promise.resolve(this.acked);
    return new Promise((resolve) => { this.onAnswer = resolve; });
  }
}

class Session {
  constructor(socket) {
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.streams = new Map();
    this.nextId = 1;
    this.pings = new Map();
    this.goAwayCode = null;
    this.closed = false;
    socket.on('data', (d) => this.onData(d));
    socket.on('error', () => {});
    this.ended = new Promise((resolve) => socket.on('close', () => {
      this.closed = true;
      for (const s of this.streams.values()) s.destroy();
      resolve();
    }));
  }
  static connect(path) {
    return new Promise((resolve, reject) => {
      const sock = net.connect(path, () => resolve(new Session(sock)));
      sock.once('error', reject);
    });
  }
  send(buf) { if (!this.closed) this.socket.write(buf); }
  onData(d) {
    this.buf = Buffer.concat([this.buf, d]);
    while (this.buf.length >= HEADER) {
      const type = this.buf[1], flags = this.buf.readUInt16BE(2);
      const id = this.buf.readUInt32BE(4), length = this.buf.readUInt32BE(8);
      const size = HEADER + (type === DATA ? length : 0);
      if (this.buf.length < size) return;
      const payload = this.buf.subarray(HEADER, size);
      this.buf = this.buf.subarray(size);
      this.dispatch(type, flags, id, length, payload);
    }
  }
  dispatch(type, flags, id, length, payload) {
    if (type === PING) {
      if (flags & ACK) { const done = this.pings.get(length); if (done) done(); }
      else if (flags & SYN) this.send(header(PING, ACK, 0, length));
      return;
    }
    if (type === GO_AWAY) { this.goAwayCode = length; return; }
    const s = this.streams.get(id);
    if (!s) return;
    if (flags & ACK) { s.acked = true; if (s.onAnswer) s.onAnswer(true); }
    if (type === WINDOW_UPDATE) { s.sendWindow += length; s.flush(); }
    if (type === DATA && payload.length) s.received(Buffer.from(payload));
    if (flags & FIN) s.push(null);
    if (flags & RST) {
      s.wasReset = true;
      if (s.onAnswer) s.onAnswer(false);
      s.destroy();
    }
  }
  open() {
    const s = new YamuxStream(this, this.nextId);
    this.nextId += 2;
    this.streams.set(s.id, s);
    this.send(header(WINDOW_UPDATE, SYN, s.id, 0));
    return s;
  }
  ping(value) {
    return new Promise((resolve) => {
      this.pings.set(value, resolve);
      this.send(header(PING, SYN, 0, value));
    });
  }
  goAway(code) { this.send(header(GO_AWAY, 0, 0, code)); }
}

// One HTTP/2 connection of the plugin's gRPC server over a new stream.
function grpcClient(session) {
  const stream = session.open();
  if (!cfg.serverCertBase64) {
    return http2.connect('http://localhost', { createConnection: () => stream });
  }
  const b64 = cfg.serverCertBase64 + '='.repeat((4 - (cfg.serverCertBase64.length % 4)) % 4);
  const ca = '-----BEGIN CERTIFICATE-----\n' + b64.match(/.{1,64}/g).join('\n') + '\n-----END CERTIFICATE-----\n';
  return http2.connect('https://localhost', {
    createConnection: () => tls.connect({
      socket: stream, ca, cert: cfg.clientCert, key: cfg.clientKey, servername: 'localhost', ALPNProtocols: ['h2'],
    }),
  });
}

// Protocol Buffers, just the parts these calls need.
function varint(n) {
  const out = [];
  let v = BigInt(n);
  do {
    let b = Number(v & 0x7fn);
    v >>= 7n;
    if (v > 0n) b |= 0x80;
    out.push(b);
  } while (v > 0n);
  return Buffer.from(out);
}
const fieldVarint = (no, v) => Buffer.concat([varint(no << 3), varint(v)]);
const fieldBytes = (no, b) => {
  const buf = Buffer.isBuffer(b) ? b : Buffer.from(b);
  return Buffer.concat([varint((no << 3) | 2), varint(buf.length), buf]);
};
function decode(buf) {
  const fields = [];
  let i = 0;
  const readVarint = () => {
    let v = 0n, shift = 0n;
    for (;;) {
      const b = buf[i++];
      v |= BigInt(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
      shift += 7n;
    }
  };
  while (i < buf.length) {
    const key = Number(readVarint());
    const no = key >> 3, wire = key & 7;
    if (wire === 0) fields.push([no, Number(readVarint())]);
    else if (wire === 2) {
      const n = Number(readVarint());
      fields.push([no, buf.subarray(i, i + n)]);
      i += n;
    } else throw new Error('unexpected wire type ' + wire);
  }
  return fields;
}

function call(client, path, message) {
  return new Promise((resolve) => {
    const req = client.request({
      ':method': 'POST', ':path': path, 'content-type': 'application/grpc', te: 'trailers',
    });
    let headers = {}, trailers = {};
    const chunks = [];
    req.on('response', (h) => { headers = h; });
    req.on('trailers', (t) => { trailers = t; });
    req.on('data', (c) => chunks.push(c));
    req.on('error', (e) => resolve({ status: 'error ' + e.message }));
    req.on('close', () => {
      const body = Buffer.concat(chunks);
      const status = trailers['grpc-status'] ?? headers['grpc-status'];
      resolve({ status: String(status), message: trailers['grpc-message'] || '', body: body.subarray(5) });
    });
    const prefix = Buffer.alloc(5);
    prefix.writeUInt32BE(message.length, 1);
    req.end(Buffer.concat([prefix, message]));
  });
}

async function health(client) {
  const r = await call(client, '/grpc.health.v1.Health/Check', Buffer.alloc(0));
  if (r.status !== '0') return r.status;
  const f = decode(r.body).find(([no]) => no === 1);
  return f ? String(f[1]) : 'none';  // 1 is SERVING
}

async function queryData(client, refId) {
  const settings = Buffer.concat([
    fieldVarint(1, 7), fieldBytes(2, 'echo'), fieldBytes(8, '{}'), fieldVarint(10, 1700000000000), fieldBytes(11, 'ds-7'),
  ]);
  const pluginContext = Buffer.concat([fieldVarint(1, 1), fieldBytes(2, 'vantora-pluma-datasource'), fieldBytes(5, settings)]);
  const query = Buffer.concat([fieldBytes(1, refId), fieldBytes(5, '{"serviceId":"httpbin"}')]);
  const r = await call(client, '/pluginv2.Data/QueryData', Buffer.concat([fieldBytes(1, pluginContext), fieldBytes(3, query)]));
  if (r.status !== '0') return r.status + ' ' + r.message;
  for (const [no, entry] of decode(r.body)) {
    if (no !== 1) continue;
    const e = decode(entry);
    const key = e.find(([n]) => n === 1)[1].toString();
    const resp = decode(e.find(([n]) => n === 2)[1]);
    const status = resp.find(([n]) => n === 4);
    const frames = resp.filter(([n]) => n === 1);
    const arrow = frames.length === 1 && frames[0][1].subarray(0, 6).toString() === 'ARROW1';
    if (key === refId) return `${status ? status[1] : 0} ${arrow ? 'arrow' : 'no-frame'}`;
  }
  return 'missing';
}

const out = (name, value) => process.stdout.write(`${name}=${value}\n`);
const withTimeout = (p, ms, what) => Promise.race([p, new Promise((resolve) => setTimeout(() => resolve(what), ms))]);

async function main() {
  const session = await Session.connect(cfg.socket);
  await withTimeout(session.ping(0x1234abcd).then(() => 'answered'), 10000, 'timeout').then((v) => out('ping', v));

  // One stream opened and left idle for the whole run.
  const idle = session.open();
  out('idle_opened', await withTimeout(idle.answered(), 10000, 'timeout'));

  // Several connections at once, each with concurrent calls.
  const clients = [grpcClient(session), grpcClient(session), grpcClient(session)];
  const answers = await Promise.all(clients.flatMap((c, i) => [health(c), queryData(c, 'Q' + i), health(c)]));
  out('health', answers.filter((_, i) => i % 3 !== 1).join(','));
  out('query', answers.filter((_, i) => i % 3 === 1).join(','));
  out('idle_still_open', !idle.wasReset && !idle.destroyed);

  // After the host's go-away no new stream is accepted; open ones go on.
  session.goAway(0);
  const late = session.open();
  out('open_after_go_away', (await withTimeout(late.answered(), 10000, 'timeout')) ? 'accepted' : 'reset');
  out('health_after_go_away', await health(clients[0]));
  for (const c of clients) c.close();
  idle.destroy();
  session.socket.end();
  await session.ended;

  // A frame that breaks the protocol: go-away with protocol error (1).
  const bad = await Session.connect(cfg.socket);
  const frame = header(PING, SYN, 0, 1);
  frame[0] = 7;
  bad.send(frame);
  await withTimeout(bad.ended, 10000, null);
  out('bad_version_go_away', bad.goAwayCode);

  // The plugin still serves new sessions; stop it through its controller.
  const last = await Session.connect(cfg.socket);
  const ctl = grpcClient(last);
  out('health_new_session', await health(ctl));
  const stop = await call(ctl, '/plugin.GRPCController/Shutdown', Buffer.alloc(0));
  out('shutdown', stop.status);
  out('plugin_closed_session', await withTimeout(last.ended.then(() => 'yes'), 10000, 'no'));
  ctl.destroy();
  last.socket.destroy();
}

// A plugin that never answers must not hang the calling test.
setTimeout(() => { out('failure', 'timeout'); process.exit(1); }, 60000).unref();
main().then(() => process.exit(0), (e) => { out('failure', e && e.stack ? e.stack.replace(/\n/g, ' | ') : e); process.exit(1); });
