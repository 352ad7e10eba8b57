// A recognition service on loopback for the end-to-end tests: a secure WebSocket server (RFC 6455
// framing written out here) with a certificate from a test CA made by openssl, whose frames the test
// reads and whose messages it sends. The app trusts the CA through SSL_CERT_FILE.
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { readFile, writeFile } from "node:fs/promises";
import { createServer } from "node:https";
import { join } from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);
const EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];

async function certificates(dir) {
  await run("openssl", ["req", "-x509", ...EC, "-keyout", join(dir, "ca.key"), "-out", join(dir, "ca.pem"), "-days", "2", "-subj", "/CN=nivora-e2e-ca"]);
  await run("openssl", ["req", ...EC, "-keyout", join(dir, "server.key"), "-out", join(dir, "server.csr"), "-subj", "/CN=127.0.0.1"]);
  await writeFile(join(dir, "server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  await run("openssl", ["x509", "-req", "-in", join(dir, "server.csr"), "-CA", join(dir, "ca.pem"), "-CAkey", join(dir, "ca.key"),
    "-CAcreateserial", "-out", join(dir, "server.pem"), "-days", "2", "-extfile", join(dir, "server.ext")]);
}

function frame(opcode, payload) {
  const length = payload.length;
  const head = length < 126 ? Buffer.from([0x80 | opcode, length])
    : length < 65536 ? Buffer.from([0x80 | opcode, 126, length >> 8, length & 0xff])
    : Buffer.concat([Buffer.from([0x80 | opcode, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(length)); return b; })()]);
  return Buffer.concat([head, payload]);
}

/** Resolves `{url, caFile, frames, headers, send(json), close(), waitFor(predicate), stop()}`. */
export async function startRecognition(dir) {
  await certificates(dir);
  const server = createServer({ key: await readFile(join(dir, "server.key")), cert: await readFile(join(dir, "server.pem")) });
  const frames = [];
  const headers = [];
  const waiters = new Set();
  let socket = null;
  const notify = () => waiters.forEach((check) => check());
  server.on("upgrade", (request, sock) => {
    headers.push(request.headers);
    const accept = createHash("sha1").update(`${request.headers["sec-websocket-key"]}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest("base64");
    sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket = sock;
    notify();
    let buffer = Buffer.alloc(0);
    sock.on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (;;) {
        if (buffer.length < 2) return;
        const opcode = buffer[0] & 0x0f;
        let length = buffer[1] & 0x7f;
        let offset = 2;
        if (length === 126) {
          if (buffer.length < 4) return;
          length = buffer.readUInt16BE(2);
          offset = 4;
        } else if (length === 127) {
          if (buffer.length < 10) return;
          length = Number(buffer.readBigUInt64BE(2));
          offset = 10;
        }
        if (buffer.length < offset + 4 + length) return;
        const mask = buffer.subarray(offset, offset + 4);
        const payload = Buffer.from(buffer.subarray(offset + 4, offset + 4 + length)).map((byte, i) => byte ^ mask[i % 4]);
        buffer = buffer.subarray(offset + 4 + length);
        if (opcode === 1) frames.push({ kind: "text", text: payload.toString("utf8") });
        else if (opcode === 2) frames.push({ kind: "binary", bytes: payload.length });
        else if (opcode === 9) sock.write(frame(10, payload));
        else if (opcode === 8) {
          frames.push({ kind: "close" });
          sock.end(frame(8, Buffer.from([0x03, 0xe8])));
        }
        notify();
      }
    });
    sock.on("error", () => undefined);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `wss://127.0.0.1:${port}/v1/stream`,
    caFile: join(dir, "ca.pem"),
    frames,
    headers,
    send: (message) => socket?.write(frame(1, Buffer.from(JSON.stringify(message)))),
    close: () => socket?.end(frame(8, Buffer.from([0x03, 0xe8]))),
    waitFor: (predicate, timeoutMs = 30_000) =>
      new Promise((resolve, reject) => {
        const check = () => {
          if (!predicate(frames)) return;
          waiters.delete(check);
          clearTimeout(timer);
          resolve();
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`recognition: condition not met; frames ${JSON.stringify(frames.slice(-5))}`));
        }, timeoutMs);
        waiters.add(check);
        check();
      }),
    stop: () => new Promise((resolve) => { socket?.destroy(); server.close(() => resolve()); }),
  };
}
