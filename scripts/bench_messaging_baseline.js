// The baseline of the messaging benchmark: Node's `ws` server speaking the same envelopes as the
// connector's page channel for what the benchmark uses (subscribe, request on demo.echo, publish
// on demo.chat to every page subscribed), without sessions or limits.
// Usage: node bench_messaging_baseline.js <port>   (prints "listening <port>" when ready)
'use strict';
const {WebSocketServer} = require('ws');

const port = Number(process.argv[2]);
const channels = new Map();  // channel -> Set of sockets
const server = new WebSocketServer({
  host: '127.0.0.1',
  port,
  perMessageDeflate: false,
  handleProtocols: (protocols) => (protocols.has('connector.v1') ? 'connector.v1' : false),
});
server.on('connection', (socket) => {
  const mine = new Set();
  socket.on('message', (raw) => {
    let envelope;
    try {
      envelope = JSON.parse(raw.toString());
    } catch (e) {
      socket.send(JSON.stringify({op: 'error', error: 'the envelope is not JSON'}));
      return;
    }
    if (envelope.op === 'subscribe') {
      if (!channels.has(envelope.channel)) channels.set(envelope.channel, new Set());
      channels.get(envelope.channel).add(socket);
      mine.add(envelope.channel);
    } else if (envelope.op === 'unsubscribe') {
      const set = channels.get(envelope.channel);
      if (set) set.delete(socket);
      mine.delete(envelope.channel);
    } else if (envelope.op === 'request' && envelope.channel === 'demo.echo') {
      socket.send(JSON.stringify({op: 'reply', id: envelope.id, data: envelope.data}));
    } else if (envelope.op === 'publish' && envelope.channel === 'demo.chat') {
      const text = JSON.stringify({op: 'message', channel: 'demo.chat', data: envelope.data});
      for (const peer of channels.get('demo.chat') || []) peer.send(text);
    } else if (envelope.op === 'request') {
      socket.send(JSON.stringify({op: 'error', id: envelope.id, error: 'no subscriber'}));
    }
  });
  socket.on('close', () => {
    for (const channel of mine) channels.get(channel).delete(socket);
  });
});
server.on('listening', () => console.log(`listening ${port}`));
