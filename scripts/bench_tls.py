#!/usr/bin/env python3
"""Times TLS handshakes against one loopback server: full ones, and ones that resume the session
of a ticket the server sent on the previous connection. Each connection sends one GET and reads
its answer, so that the server's tickets (sent after a TLS 1.3 handshake) have arrived before it
closes. The time is the handshake's alone, after the TCP connect. Prints a JSON summary.

Usage: bench_tls.py --port N --path /p [--count N]
"""
import argparse
import json
import socket
import ssl
import statistics
import time


def one(args, ctx, session=None):
    raw = socket.create_connection(("127.0.0.1", args.port), timeout=args.timeout)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        start = time.perf_counter()
        tls = ctx.wrap_socket(raw, server_hostname="127.0.0.1", session=session)
        elapsed = time.perf_counter() - start
        # Read now: once the server has closed, the socket no longer tells.
        version = tls.version()
        tls.sendall(f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\nConnection: close\r\n\r\n"
                    .encode())
        while tls.recv(65536):
            pass
        return elapsed * 1e3, tls.session, tls.session_reused, version
    finally:
        raw.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--timeout", type=float, default=5.0)
    args = parser.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    full, resumed, versions, errors = [], [], set(), 0
    reused = 0
    session = None
    deadline = time.monotonic() + 60
    for _ in range(args.count):
        if time.monotonic() > deadline:
            break
        try:
            ms, session, _, version = one(args, ctx)
            full.append(ms)
            versions.add(version)
            if session is None:
                continue
            ms, _, was_reused, _ = one(args, ctx, session)
            resumed.append(ms)
            reused += bool(was_reused)
        except (OSError, ssl.SSLError):
            errors += 1
    print(json.dumps({
        "full_median_ms": statistics.median(full) if full else None,
        "resumed_median_ms": statistics.median(resumed) if resumed else None,
        "full_count": len(full),
        "resumption_attempts": len(resumed),
        "resumed": reused,
        "versions": sorted(v for v in versions if v),
        "errors": errors,
    }))


if __name__ == "__main__":
    main()
