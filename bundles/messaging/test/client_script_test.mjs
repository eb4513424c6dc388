// client.js in a stand-in browser: sockets that close when told, timers that run when the test
// says and a fixed random number, so that every wait before a reconnection attempt is known.

import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {test} from 'node:test';
import vm from 'node:vm';

// CONNECTOR_CLIENT_SCRIPT names another copy of the script to try.
const script = readFileSync(
    process.env.CONNECTOR_CLIENT_SCRIPT || new URL('../resources/client.js', import.meta.url),
    'utf8');

// A page with client.js loaded; `random` is what Math.random returns, `fetch` (when given) what
// answers the page's HTTP requests.
function page(random, fetch) {
  const sockets = [];
  const timers = [];
  class WebSocket {
    constructor(url, protocol) {
      this.url = url;
      this.protocol = protocol;
      this.readyState = 0;
      this.sent = [];
      sockets.push(this);
    }
    send(text) {
      this.sent.push(JSON.parse(text));
    }
    close() {}
    // What the browser does when the connection opens.
    opened() {
      this.readyState = 1;
      this.onopen();
    }
    // A message from the server.
    receive(envelope) {
      this.onmessage({data: JSON.stringify(envelope)});
    }
    // What the browser does when the server ends the connection with `code`.
    closedWith(code) {
      this.readyState = 3;
      this.onclose({code});
    }
  }
  WebSocket.OPEN = 1;
  const math = Object.create(Math);
  math.random = () => random;
  const global = {
    WebSocket,
    EventTarget,
    Event,
    CustomEvent: class extends Event {
      constructor(type, init) {
        super(type);
        this.detail = init && init.detail;
      }
    },
    URL,
    Map,
    Set,
    Promise,
    JSON,
    Error,
    Math: math,
    location: {href: 'https://127.0.0.1:4443/demo/'},
    setTimeout: (fn, ms) => timers.push({fn, ms}),
    clearTimeout: () => {},
  };
  const fetched = [];
  if (fetch) {
    global.fetch = (url, init) => {
      fetched.push({url, init});
      return fetch(url);
    };
  }
  vm.createContext(global);
  vm.runInContext(script, global);
  // Closes the newest socket with `code` `times` times, running each reconnection timer; returns
  // the waits the script asked for.
  function closeAndWait(code, times) {
    const waits = [];
    for (let i = 0; i < times; ++i) {
      sockets[sockets.length - 1].closedWith(code);
      const timer = timers.shift();
      if (!timer) {
        break;
      }
      waits.push(timer.ms);
      timer.fn();
    }
    return waits;
  }
  // Runs (and drops) every timer of `ms`.
  function runTimer(ms) {
    const due = timers.filter((timer) => timer.ms === ms);
    assert.ok(due.length > 0, 'no timer of ' + ms + ' ms');
    for (const timer of due) {
      timers.splice(timers.indexOf(timer), 1);
      timer.fn();
    }
  }
  return {connect: (options) => global.ConnectorMessaging.connect(options), closeAndWait, sockets,
          timers, runTimer, fetched};
}

test('the waits before reconnecting follow the options of connect', () => {
  const cases = [
    {label: 'defaults, no jitter', options: undefined, random: 1,
     waits: [250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000]},
    {label: 'defaults, the most jitter cuts each wait by half', options: {}, random: 0,
     waits: [125, 250, 500, 1000, 2000, 4000, 8000, 15000, 15000]},
    {label: 'a short first wait and maximum', options: {reconnectDelayMs: 10,
                                                        maxReconnectDelayMs: 40},
     random: 1, waits: [10, 20, 40, 40, 40, 40, 40, 40, 40]},
    {label: 'a maximum below the first wait is the first wait',
     options: {reconnectDelayMs: 100, maxReconnectDelayMs: 50}, random: 1,
     waits: [100, 100, 100, 100, 100, 100, 100, 100, 100]},
    {label: 'values that are no positive numbers are the defaults',
     options: {reconnectDelayMs: -1, maxReconnectDelayMs: '5'}, random: 1,
     waits: [250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000]},
  ];
  for (const c of cases) {
    const browser = page(c.random);
    browser.connect(c.options);
    assert.deepEqual(browser.closeAndWait(1001, c.waits.length), c.waits, c.label);
  }
});

test('an open connection starts the waits again from the first', () => {
  const browser = page(1);
  browser.connect({reconnectDelayMs: 10});
  assert.deepEqual(browser.closeAndWait(1006, 3), [10, 20, 40]);
  browser.sockets[browser.sockets.length - 1].onopen();
  assert.deepEqual(browser.closeAndWait(1001, 2), [10, 20]);
});

test('a normal close does not reconnect', () => {
  const browser = page(1);
  browser.connect();
  assert.deepEqual(browser.closeAndWait(1000, 1), []);
  assert.equal(browser.sockets.length, 1);
});

test('calls made before the socket opens wait for it, then run in order', async () => {
  const browser = page(1);
  const channel = browser.connect();
  const answer = channel.request('demo.echo', {text: 'hi'});
  assert.equal(channel.publish('demo.notes', {n: 1}), true);
  const socket = browser.sockets[0];
  assert.deepEqual(socket.sent, []);
  socket.opened();
  assert.deepEqual(socket.sent, [
    {op: 'request', channel: 'demo.echo', id: 1, data: {text: 'hi'}},
    {op: 'publish', channel: 'demo.notes', data: {n: 1}},
  ]);
  socket.receive({op: 'reply', id: 1, data: {text: 'hi'}});
  assert.deepEqual(await answer, {text: 'hi'});
});

test('calls that cannot wait are given up with their reason', async () => {
  const cases = [
    {label: 'waiting past openTimeoutMs', options: {openTimeoutMs: 50},
     act: (browser) => browser.runTimer(50), reason: /not connected within 50 ms/},
    {label: 'waiting past the default bound', options: {},
     act: (browser) => browser.runTimer(10000), reason: /not connected within 10000 ms/},
    {label: 'close() while waiting', options: {},
     act: (browser, channel) => channel.close(), reason: /close\(\) was called/},
    {label: 'the session ended while waiting', options: {},
     act: (browser) => browser.sockets[0].closedWith(4401), reason: /session has ended \(4401\)/},
  ];
  for (const c of cases) {
    const browser = page(1);
    const channel = browser.connect(c.options);
    const errors = [];
    channel.addEventListener('error', (event) => errors.push(event.detail.error));
    const answer = channel.request('demo.echo', null);
    assert.equal(channel.publish('demo.notes', 1), true, c.label);
    c.act(browser, channel);
    await assert.rejects(answer, c.reason, c.label);
    assert.equal(errors.length, 1, c.label);
    assert.match(errors[0], c.reason, c.label);
  }
});

test('at most maxWaitingCalls wait; later calls fail at once', async () => {
  const browser = page(1);
  const channel = browser.connect({maxWaitingCalls: 2});
  const first = channel.request('a', null);
  assert.equal(channel.publish('b', null), true);
  await assert.rejects(channel.request('c', null), /2 calls already wait/);
  assert.equal(channel.publish('d', null), false);
  browser.sockets[0].opened();
  assert.deepEqual(browser.sockets[0].sent.map((envelope) => envelope.channel), ['a', 'b']);
  browser.sockets[0].receive({op: 'error', id: 1, error: 'no subscriber on channel a'});
  await assert.rejects(first, /no subscriber on channel a/);
});

test('a closed channel or an ended session does not reconnect, and refuses calls', async () => {
  const cases = [
    {label: 'close()', end: (browser, channel) => {
      channel.close();
      browser.sockets[0].closedWith(1000);
    }, reason: /close\(\) was called/},
    {label: 'the session ended (4401)', end: (browser) => browser.sockets[0].closedWith(4401),
     reason: /session has ended/},
  ];
  for (const c of cases) {
    const browser = page(1);
    const channel = browser.connect();
    browser.sockets[0].opened();
    c.end(browser, channel);
    assert.deepEqual(browser.timers, [], c.label);
    assert.equal(browser.sockets.length, 1, c.label);
    await assert.rejects(channel.request('a', null), c.reason, c.label);
    assert.equal(channel.publish('a', null), false, c.label);
  }
});

test('an attempt refused for a dead cookie ends the channel instead of a loop', async () => {
  const cases = [
    {label: 'the URL over HTTP says 403', answer: () => Promise.resolve({status: 403}),
     reconnects: false},
    {label: 'the URL over HTTP is served (no handshake: 400)',
     answer: () => Promise.resolve({status: 400}), reconnects: true},
    {label: 'the server is away', answer: () => Promise.reject(new TypeError('failed')),
     reconnects: true},
  ];
  for (const c of cases) {
    const browser = page(1, c.answer);
    const channel = browser.connect();
    const errors = [];
    channel.addEventListener('error', (event) => errors.push(event.detail.error));
    browser.sockets[0].closedWith(1006);  // never opened
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(browser.fetched.map((f) => f.url),
                     ['https://127.0.0.1:4443/demo/'], c.label);
    assert.equal(browser.timers.length, c.reconnects ? 1 : 0, c.label);
    if (!c.reconnects) {
      assert.match(errors[0], /session has ended \(403\)/, c.label);
      await assert.rejects(channel.request('a', null), /session has ended/, c.label);
    }
  }
  // A connection that had opened reconnects at once, without asking.
  const browser = page(1, () => Promise.resolve({status: 403}));
  browser.connect();
  browser.sockets[0].opened();
  browser.sockets[0].closedWith(1006);
  assert.deepEqual(browser.fetched, []);
  assert.equal(browser.timers.length, 1);
});
