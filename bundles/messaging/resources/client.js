// The page's side of the application's messaging channel: one WebSocket to the endpoint it was
// loaded from ("<context root>/messaging/v1", subprotocol "connector.v1"). No dependencies.
//
//   const channel = ConnectorMessaging.connect();
//   channel.addEventListener('open', () => ...);  // also 'close' (event.detail.code)
//   const stop = channel.subscribe('demo.clock', (data) => ...);
//   channel.publish('demo.notes', {text: 'hi'});
//   channel.request('demo.echo', {text: 'hi'}).then((data) => ...);  // rejects on error/time-out
//
// After an abnormal close (any code but 1000, such as 1001 when the application stops or restarts
// its endpoint) the channel reconnects and subscribes to its channels again; requests open at a
// close are rejected. It waits before each attempt, twice as long as before each time, up to a
// maximum, and each wait is cut by up to half at random so that many pages do not all come back
// at once. Options of connect(options), all optional:
//   url                   the channel's URL (default: beside this script, ws: or wss:)
//   requestTimeoutMs      how long request() waits for an answer (default 10000)
//   reconnectDelayMs      the wait before the first attempt after a close (default 250)
//   maxReconnectDelayMs   the longest wait between two attempts (default 30000)
(function (global) {
  'use strict';

  var script = global.document && global.document.currentScript;
  var base = script && script.src ? script.src.replace(/\/client\.js(\?.*)?$/, '') : '';

  function endpointUrl() {
    var url = new URL(base || global.location.href);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    url.search = '';
    url.hash = '';
    return url.toString();
  }

  function positive(value, fallback) {
    return typeof value === 'number' && value > 0 && isFinite(value) ? value : fallback;
  }

  function Channel(options) {
    this.options = options || {};
    this.url = this.options.url || endpointUrl();
    this.requestTimeoutMs = this.options.requestTimeoutMs || 10000;
    this.reconnectDelayMs = positive(this.options.reconnectDelayMs, 250);
    this.maxReconnectDelayMs = Math.max(this.reconnectDelayMs,
                                        positive(this.options.maxReconnectDelayMs, 30000));
    this.events = new EventTarget();
    this.handlers = new Map();  // channel -> Set of functions
    this.pending = new Map();   // request id -> {resolve, reject, timer}
    this.nextId = 1;
    this.attempt = 0;
    this.stopped = false;
    this.socket = null;
    this.open();
  }

  Channel.prototype.addEventListener = function (type, fn) {
    this.events.addEventListener(type, fn);
  };
  Channel.prototype.removeEventListener = function (type, fn) {
    this.events.removeEventListener(type, fn);
  };

  Channel.prototype.open = function () {
    var self = this;
    var socket = new WebSocket(this.url, 'connector.v1');
    this.socket = socket;
    socket.onopen = function () {
      self.attempt = 0;
      self.handlers.forEach(function (fns, channel) {
        self.send({op: 'subscribe', channel: channel});
      });
      self.events.dispatchEvent(new CustomEvent('open'));
    };
    socket.onmessage = function (event) {
      var envelope;
      try {
        envelope = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      self.receive(envelope);
    };
    socket.onclose = function (event) {
      self.socket = null;
      self.pending.forEach(function (request) {
        clearTimeout(request.timer);
        request.reject(new Error('the connection closed (' + event.code + ')'));
      });
      self.pending.clear();
      self.events.dispatchEvent(new CustomEvent('close', {detail: {code: event.code}}));
      if (!self.stopped && event.code !== 1000) {
        var delay = Math.min(self.maxReconnectDelayMs,
                             self.reconnectDelayMs * Math.pow(2, self.attempt++));
        setTimeout(function () {
          if (!self.stopped) {
            self.open();
          }
        }, delay * (0.5 + Math.random() / 2));
      }
    };
  };

  Channel.prototype.receive = function (envelope) {
    if (envelope.op === 'message') {
      var fns = this.handlers.get(envelope.channel);
      if (fns) {
        fns.forEach(function (fn) {
          fn(envelope.data, envelope.channel);
        });
      }
    } else if (envelope.op === 'reply' || (envelope.op === 'error' && envelope.id !== undefined)) {
      var request = this.pending.get(envelope.id);
      if (request) {
        this.pending.delete(envelope.id);
        clearTimeout(request.timer);
        if (envelope.op === 'reply') {
          request.resolve(envelope.data);
        } else {
          request.reject(new Error(envelope.error));
        }
      }
    } else if (envelope.op === 'error') {
      this.events.dispatchEvent(new CustomEvent('error', {detail: {error: envelope.error}}));
    }
  };

  Channel.prototype.send = function (envelope) {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN) {
      return false;
    }
    this.socket.send(JSON.stringify(envelope));
    return true;
  };

  // Calls fn(data, channel) for each message on `channel`; returns a function that stops it.
  Channel.prototype.subscribe = function (channel, fn) {
    var self = this;
    var fns = this.handlers.get(channel);
    if (!fns) {
      fns = new Set();
      this.handlers.set(channel, fns);
      this.send({op: 'subscribe', channel: channel});
    }
    fns.add(fn);
    return function () {
      fns.delete(fn);
      if (fns.size === 0 && self.handlers.get(channel) === fns) {
        self.handlers.delete(channel);
        self.send({op: 'unsubscribe', channel: channel});
      }
    };
  };

  // False when the channel is not open: a publish is not kept for later.
  Channel.prototype.publish = function (channel, data) {
    return this.send({op: 'publish', channel: channel, data: data === undefined ? null : data});
  };

  Channel.prototype.request = function (channel, data, timeoutMs) {
    var self = this;
    return new Promise(function (resolve, reject) {
      var id = self.nextId++;
      if (!self.send({op: 'request', channel: channel, id: id,
                      data: data === undefined ? null : data})) {
        reject(new Error('not connected'));
        return;
      }
      var timer = setTimeout(function () {
        self.pending.delete(id);
        reject(new Error('no answer on ' + channel + ' in time'));
      }, timeoutMs || self.requestTimeoutMs);
      self.pending.set(id, {resolve: resolve, reject: reject, timer: timer});
    });
  };

  Channel.prototype.close = function () {
    this.stopped = true;
    if (this.socket) {
      this.socket.close(1000);
    }
  };

  global.ConnectorMessaging = {
    connect: function (options) {
      return new Channel(options);
    }
  };
})(this);
