// The messaging benchmark's client (Node with `ws`): one server at a time, the connector's page
// channel or the baseline, measured the same way. Prints one JSON object:
//   echo_p50_us, echo_p99_us   round trip of a demo.echo request on one connection, one at a time
//   messages_per_s             demo.echo requests answered per second on one connection, pipelined
//   broadcast_p99_ms           publish on demo.chat until the last of `subscribers` pages has it;
//                              the pages are spread over `workers` client processes
//   broadcast_server_cpu_ms    the server's processor time per broadcast, all its threads
//   idle_bytes_per_connection  growth of the server's resident memory per idle connection
// Usage: node bench_messaging.js --url ws://127.0.0.1:P/messaging/v1 --pid PID
//          [--cookie NAME=VALUE] [--origin http://127.0.0.1:P] [--subscribers 1000] [--idle 1000]
//          [--workers N]  (half the cores, 1 to 8, by default)
'use strict';
const fs = require('fs');
const os = require('os');
const {fork} = require('child_process');
const WebSocket = require('ws');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) {
  if (!process.argv[i].startsWith('--') || i + 1 === process.argv.length) {
    console.error(`bench_messaging.js: expected --name value, got '${process.argv[i]}'`);
    process.exit(2);
  }
  args[process.argv[i].slice(2)] = process.argv[i + 1];
}
// Set only in the broadcast's worker processes, which never fork.
const workerPages = Number(process.env.BENCH_MESSAGING_WORKER_PAGES || 0);
const subscribers = Number(args.subscribers || 1000);
const idleCount = Number(args.idle || 1000);
const rounds = Number(args.rounds || 100);
const workers = Number(args.workers || Math.max(1, Math.min(8, Math.floor(os.cpus().length / 2))));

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

// User and system time the process has used, in milliseconds.
function cpuMs(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;  // utime, stime in USER_HZ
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

  // The subscribers are spread over worker processes, so that no single client loop, reading
  // its sockets in turn, sets the figure. Each worker reports when the last of its pages has a
  // round's message, on the monotonic clock all processes share.
  const shares = [];
  for (let i = 0; i < workers; ++i) {
    shares.push(Math.floor(subscribers / workers) + (i < subscribers % workers ? 1 : 0));
  }
  const children = shares.filter((n) => n > 0).map((n) => fork(__filename, process.argv.slice(2), {
    env: {...process.env, BENCH_MESSAGING_WORKER_PAGES: String(n)},
  }));
  const next = children.map(inbox);
  await Promise.all(next.map((n) => n()));  // every page subscribed
  const spans = [];
  const cpuBefore = args.pid ? cpuMs(args.pid) : 0;
  for (let round = 0; round < rounds; ++round) {
    const arrivals = next.map((n) => n());
    const sent = process.hrtime.bigint();
    one.send(JSON.stringify({op: 'publish', channel: 'demo.chat', data: {round}}));
    const last = (await Promise.all(arrivals)).reduce((a, b) => (a > b ? a : b));
    spans.push(Number(last - sent) / 1e6);
  }
  result.broadcast_p50_ms = percentile(spans, 50);
  result.broadcast_p99_ms = percentile(spans, 99);
  result.broadcast_workers = children.length;
  if (args.pid) result.broadcast_server_cpu_ms = (cpuMs(args.pid) - cpuBefore) / rounds;
  await Promise.all(children.map((child) => {
    const done = new Promise((resolve) => child.once('exit', resolve));
    child.send('close');
    return done;
  }));

  one.terminate();
  console.log(JSON.stringify(result));
}

// The messages of a worker process, as BigInt times, one after another.
function inbox(child) {
  const waiting = [];
  const arrived = [];
  child.on('message', (text) => {
    const at = BigInt(text);
    if (waiting.length !== 0) waiting.shift().resolve(at);
    else arrived.push(at);
  });
  child.on('exit', (code) => {
    if (code !== 0) {
      for (const w of waiting.splice(0)) w.reject(new Error(`a broadcast worker ended with ${code}`));
    }
  });
  return () => new Promise((resolve, reject) => {
    if (arrived.length !== 0) resolve(arrived.shift());
    else waiting.push({resolve, reject});
  });
}

// A worker: `count` pages subscribed to demo.chat; after each round, the time the last of them
// had its message.
async function worker(count) {
  const pages = await openMany(count);
  await Promise.all(pages.map(async (page) => {
    page.send(JSON.stringify({op: 'subscribe', channel: 'demo.chat'}));
    await requester(page)(0);  // the subscribe was handled before this answer
    page.removeAllListeners('message');  // only the count below reads the broadcasts
  }));
  let left = pages.length;
  for (const page of pages) {
    page.on('message', () => {
      if (--left === 0) {
        const at = process.hrtime.bigint();
        left = pages.length;
        process.send(String(at));
      }
    });
  }
  process.send(String(process.hrtime.bigint()));
  process.once('message', async () => {
    await Promise.all(pages.map((page) => new Promise((resolve) => {
      page.once('close', resolve);
      page.close(1000);
    })));
    process.exit(0);
  });
}

(workerPages > 0 ? worker(workerPages) : main()).catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
