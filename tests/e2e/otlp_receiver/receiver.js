// An OTLP trace receiver for pixtrand's end-to-end tests, over gRPC
// (@grpc/grpc-js) or HTTP (node's http/https). Every export request is
// decoded with OpenTelemetry's own generated protobuf code (from
// @opentelemetry/otlp-transformer) and printed as one JSON line on standard
// output; identifiers are printed as lowercase hexadecimal.
//
// Usage: node receiver.js --protocol=grpc|http [--port=0]
//          [--tls-cert=PEM --tls-key=PEM [--client-ca=PEM]] [--fail-first=N --fail-status=503]
// Prints "listening PORT" once ready. With --client-ca, clients must present
// a certificate signed by that CA (mutual TLS). --fail-first answers the
// first N requests with the failure status (HTTP status, or gRPC
// UNAVAILABLE) before accepting.
'use strict';

const fs = require('fs');
const zlib = require('zlib');

// Counts gzip-compressed messages that grpc-js inflates, which it does not
// otherwise tell the application about.
let gzipInflations = 0;
const gunzipEnd = zlib.Gunzip.prototype.end;
zlib.Gunzip.prototype.end = function (...args) {
  gzipInflations++;
  return gunzipEnd.apply(this, args);
};

const grpc = require('@grpc/grpc-js');
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root');

const v1 = root.opentelemetry.proto.collector.trace.v1;
const Request = v1.ExportTraceServiceRequest;
const Response = v1.ExportTraceServiceResponse;

const args = {};
for (const a of process.argv.slice(2)) {
  const m = /^--([^=]+)=(.*)$/.exec(a);
  if (m) args[m[1]] = m[2];
}
const protocol = args.protocol || 'grpc';
let failuresLeft = Number(args['fail-first'] || 0);
const failStatus = Number(args['fail-status'] || 503);

function hexIds(value) {
  if (Array.isArray(value)) return value.map(hexIds);
  if (value && typeof value === 'object' && !(value instanceof Uint8Array)) {
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      out[k] = v instanceof Uint8Array ? Buffer.from(v).toString('hex') : hexIds(v);
    }
    return out;
  }
  return value;
}

function decode(buffer) {
  const message = Request.decode(buffer);
  return hexIds(Request.toObject(message, {longs: String, enums: String, defaults: false}));
}

function emit(record) {
  process.stdout.write(JSON.stringify(record) + '\n');
}

function tlsFiles() {
  if (!args['tls-cert']) return null;
  return {
    cert: fs.readFileSync(args['tls-cert']),
    key: fs.readFileSync(args['tls-key']),
    ca: args['client-ca'] ? fs.readFileSync(args['client-ca']) : null,
  };
}

function startHTTP() {
  const tls = tlsFiles();
  const handler = (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      try {
        if (failuresLeft > 0) {
          failuresLeft--;
          emit({protocol, failed: failStatus, path: req.url});
          res.writeHead(failStatus, {'Content-Type': 'text/plain', 'Retry-After': '0'});
          res.end('try again later');
          return;
        }
        let body = Buffer.concat(chunks);
        const encoding = req.headers['content-encoding'] || '';
        if (encoding === 'gzip') body = zlib.gunzipSync(body);
        const peer = req.socket.getPeerCertificate ? req.socket.getPeerCertificate() : null;
        emit({
          protocol,
          method: req.method,
          path: req.url,
          headers: req.headers,
          contentEncoding: encoding,
          clientCertificate: peer && peer.subject ? peer.subject.CN : null,
          request: decode(body),
        });
        res.writeHead(200, {'Content-Type': 'application/x-protobuf'});
        res.end(Buffer.from(Response.encode({}).finish()));
      } catch (e) {
        emit({protocol, error: String(e)});
        res.writeHead(400, {'Content-Type': 'text/plain'});
        res.end(String(e));
      }
    });
  };
  const server = tls
    ? require('https').createServer(
        {cert: tls.cert, key: tls.key, ca: tls.ca || undefined, requestCert: !!tls.ca, rejectUnauthorized: !!tls.ca},
        handler)
    : require('http').createServer(handler);
  server.on('tlsClientError', (e) => emit({protocol, tlsError: String(e.code || e)}));
  server.listen(Number(args.port || 0), '127.0.0.1', () => {
    process.stdout.write('listening ' + server.address().port + '\n');
  });
}

function startGRPC() {
  const tls = tlsFiles();
  const service = {
    Export: {
      path: '/opentelemetry.proto.collector.trace.v1.TraceService/Export',
      requestStream: false,
      responseStream: false,
      requestSerialize: (m) => Buffer.from(Request.encode(m).finish()),
      requestDeserialize: (b) => b,  // decoded in the handler, so that failures are reported
      responseSerialize: (m) => Buffer.from(Response.encode(m).finish()),
      responseDeserialize: (b) => Response.decode(b),
    },
  };
  const server = new grpc.Server();
  server.addService(service, {
    Export: (call, callback) => {
      if (failuresLeft > 0) {
        failuresLeft--;
        emit({protocol, failed: 'UNAVAILABLE'});
        callback({code: grpc.status.UNAVAILABLE, details: 'try again later'});
        return;
      }
      try {
        const cert = call.getPeer && call.getAuthContext ? call.getAuthContext() : null;
        emit({
          protocol,
          path: service.Export.path,
          headers: call.metadata.getMap(),
          gzipInflations,
          clientCertificate: cert && cert.sslPeerCertificate ? cert.sslPeerCertificate.subject.CN : null,
          request: decode(call.request),
        });
        callback(null, {});
      } catch (e) {
        emit({protocol, error: String(e)});
        callback({code: grpc.status.INVALID_ARGUMENT, details: String(e)});
      }
    },
  });
  const creds = tls
    ? grpc.ServerCredentials.createSsl(tls.ca, [{cert_chain: tls.cert, private_key: tls.key}], !!tls.ca)
    : grpc.ServerCredentials.createInsecure();
  server.bindAsync('127.0.0.1:' + (args.port || 0), creds, (err, port) => {
    if (err) {
      process.stderr.write(String(err) + '\n');
      process.exit(1);
    }
    process.stdout.write('listening ' + port + '\n');
  });
}

process.on('SIGTERM', () => process.exit(0));
if (protocol === 'http') startHTTP();
else startGRPC();
