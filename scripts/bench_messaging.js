// The messaging benchmark's client (Node with `ws`): one server at a time, the connector's page
// channel or the baseline, measured the same way. Prints one JSON object:
//   echo_p50_us, echo_p99_us   round trip of a demo.echo request on one connection, one at a time
//   messages_per_s             demo.echo requests answered per second on one connection, pipelined
//   broadcast_p99_ms           publish on demo.chat until the last of `subscribers` pages has it
//   idle_bytes_per_connection  growth of the server's resident memory per idle connection
// Usage: node bench_messaging.js --url ws://127.0.0.1:P/messaging/v1 --pid PID
//          [--cookie NAME=VALUE] [--origin http://127.0.0.1:P] [--subscribers 1000] [--idle 1000]
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];
const subscribers = Number(args.subscribers || 1000);
const idleCount = Number(args.idle || 1000);

function open() {
  return new Promise((resolve, reject) => {
    const headers = args.cookie ? {Cookie: args.cookie} : {};
    const socket = new WebSocket(args.url, 'connector.v1', {
      headers, origin: args.origin, perMessageDeflate: false,
    });
    socket.once('open', () => resolve(socket));
    socket.once('error', reject);
    socket.once('unexpected-response', (req, res) => reject(new Error(`upgrade got ${res.statusCode}`)));
  });
}

// Answers by request id on one socket.
function requester(socket) {
  const waiting = new Map();
  let next = 1;
  // A close fails the run instead of leaving it waiting.
  socket.on('close', (code) => {
    if (waiting.size !== 0) {
      console.error(`a connection closed with ${code} while ${waiting.size} requests waited`);
      process.exit(1);
    }
  });
  socket.on('message', (raw) => {
    const envelope = JSON.parse(raw.toString());
    if (envelope.id !== undefined && waiting.has(envelope.id)) {
      waiting.get(envelope.id)(envelope);
      waiting.delete(envelope.id);
    }
  });
  return (data) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    socket.send(JSON.stringify({op: 'request', channel: 'demo.echo', id, data}));
  });
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function rssBytes(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

async function openMany(count) {
  const sockets = [];
  for (let i = 0; i < count; i += 50) {
    const batch = [];
    for (let j = i; j < Math.min(count, i + 50); ++j) batch.push(open());
    sockets.push(...(await Promise.all(batch)));
  }
  return sockets;
}

async function main() {
  const result = {};
  // First, while no connection has come and gone: freed memory would be reused.
  if (args.pid) {
    const warm = await open();
    await requester(warm)(0);
    const before = rssBytes(args.pid);
    const idle = await openMany(idleCount);
    await Promise.all(idle.map((page) => requester(page)(0)));
    result.idle_bytes_per_connection = (rssBytes(args.pid) - before) / idleCount;
    await Promise.all([warm, ...idle].map((page) => new Promise((resolve) => {
      page.once('close', resolve);
      page.close(1000);
    })));
  }
  const one = await open();
  const request = requester(one);
  for (let i = 0; i < 200; ++i) await request({n: i});  // warm-up
  const rtts = [];
  for (let i = 0; i < 2000; ++i) {
    const start = process.hrtime.bigint();
    await request({n: i});
    rtts.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  result.echo_p50_us = percentile(rtts, 50);
  result.echo_p99_us = percentile(rtts, 99);

  // Pipelined within a window well inside the server's send queue (1024 messages), as a client
  // that keeps up does; the same window for the baseline.
  const count = 20000;
  const window = 256;
  const start = process.hrtime.bigint();
  let sent = 0;
  await new Promise((resolve) => {
    let done = 0;
    const more = () => {
      if (sent < count) {
        request({n: sent++}).then(() => {
          if (++done === count) resolve();
          more();
        });
      }
    };
    for (let i = 0; i < window; ++i) more();
  });
  result.messages_per_s = count / (Number(process.hrtime.bigint() - start) / 1e9);

  const pages = await openMany(subscribers);
  await Promise.all(pages.map(async (page) => {
    page.send(JSON.stringify({op: 'subscribe', channel: 'demo.chat'}));
    await requester(page)(0);  // the subscribe was handled before this answer
  }));
  const spans = [];
  for (let round = 0; round < 100; ++round) {
    const sent = process.hrtime.bigint();
    await new Promise((resolve) => {
      let left = pages.length;
      for (const page of pages) {
        page.once('message', () => {
          if (--left === 0) resolve();
        });
      }
      one.send(JSON.stringify({op: 'publish', channel: 'demo.chat', data: {round}}));
    });
    spans.push(Number(process.hrtime.bigint() - sent) / 1e6);
  }
  result.broadcast_p50_ms = percentile(spans, 50);
  result.broadcast_p99_ms = percentile(spans, 99);
  await Promise.all(pages.map((page) => new Promise((resolve) => {
    page.once('close', resolve);
    page.close(1000);
  })));

  one.terminate();
  console.log(JSON.stringify(result));
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
