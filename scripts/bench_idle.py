#!/usr/bin/env python3
"""Holds many kept-alive connections to one loopback server and measures what they cost it.

Each connection sends one GET, reads the answer and then stays open. When every connection is
answered, closed or failed (or nothing has changed for a few seconds, or the deadline passed),
the server's resident memory (VmRSS summed over the given processes) is read again, new requests
on fresh connections are timed while the others are still held, and a JSON summary is printed.
Every wait is bounded, so a server that refuses or queues connections ends the run in time.

Usage: bench_idle.py --port N --path /p [--tls] [--cookie C] --pids P[,P...] --count N
"""
import argparse
import asyncio
import json
import ssl
import statistics
import time


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def request_bytes(args):
    head = f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n"
    if args.cookie:
        head += f"Cookie: {args.cookie}\r\n"
    return (head + "\r\n").encode()


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    if length:
        await reader.readexactly(length)
    return status


class Counts:
    def __init__(self):
        self.answered = 0
        self.statuses = {}
        self.failed = {}
        self.closed_after_answer = 0
        self.last_change = time.monotonic()

    def fail(self, kind):
        self.failed[kind] = self.failed.get(kind, 0) + 1
        self.last_change = time.monotonic()


async def hold(args, ctx, gate, counts, release, writers):
    try:
        async with gate:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", args.port, ssl=ctx, limit=4096), args.connect_timeout)
        writers.append(writer)
        writer.write(request_bytes(args))
        status = await read_answer(reader)
    except asyncio.TimeoutError:
        counts.fail("no answer in time")
        return
    except asyncio.CancelledError:
        counts.fail("no answer by the end of the opening phase")
        raise
    except asyncio.IncompleteReadError:
        counts.fail("closed before an answer")
        return
    except ConnectionResetError:
        counts.fail("reset")
        return
    except (ConnectionError, OSError, ssl.SSLError) as e:
        counts.fail(type(e).__name__)
        return
    counts.answered += 1
    counts.statuses[status] = counts.statuses.get(status, 0) + 1
    counts.last_change = time.monotonic()
    # Held until released; a read that ends first means the server closed the connection.
    waits = {asyncio.ensure_future(reader.read(1)), asyncio.ensure_future(release.wait())}
    try:
        await asyncio.wait(waits, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for w in waits:
            w.cancel()
    if not release.is_set():
        counts.closed_after_answer += 1


async def probe(args, ctx):
    start = time.perf_counter()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", args.port, ssl=ctx),
                                                args.probe_timeout)
        writer.write(request_bytes(args))
        await asyncio.wait_for(read_answer(reader), args.probe_timeout)
        elapsed = (time.perf_counter() - start) * 1e3
        writer.close()
        return elapsed
    except (asyncio.TimeoutError, ConnectionError, asyncio.IncompleteReadError, OSError, ssl.SSLError):
        return None


async def main(args):
    pids = [int(p) for p in args.pids.split(",") if p]
    ctx = None
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    # A few requests first, so that the figure before does not count the server's warm-up.
    for _ in range(3):
        await probe(args, ctx)
    await asyncio.sleep(0.5)
    before = rss_kib(pids)
    counts = Counts()
    release = asyncio.Event()
    writers = []
    gate = asyncio.Semaphore(args.concurrency)
    started = time.monotonic()
    tasks = [asyncio.ensure_future(hold(args, ctx, gate, counts, release, writers)) for _ in range(args.count)]
    while True:
        await asyncio.sleep(0.2)
        settled = sum(1 for t in tasks if t.done()) + counts.answered - counts.closed_after_answer
        now = time.monotonic()
        if settled >= args.count or now - started > args.deadline or now - counts.last_change > args.stall:
            break
    opening_s = time.monotonic() - started
    await asyncio.sleep(1.0)  # let the server settle before reading its memory
    held = counts.answered - counts.closed_after_answer
    after = rss_kib(pids)
    probes = [await probe(args, ctx) for _ in range(args.probes)]
    answered_probes = [p for p in probes if p is not None]
    held_at_end = counts.answered - counts.closed_after_answer
    release.set()
    for t in tasks:
        if not t.done():
            t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    for w in writers:
        w.transport.abort()
    result = {
        "attempted": args.count,
        "answered": counts.answered,
        "statuses": {str(k): v for k, v in counts.statuses.items()},
        "held": held,
        "held_at_end": held_at_end,
        "closed_after_answer": counts.closed_after_answer,
        "failed": counts.failed,
        "opening_s": round(opening_s, 2),
        "rss_before_kib": before,
        "rss_after_kib": after,
        "rss_growth_kib": after - before,
        "per_connection_kib": (after - before) / held if held else None,
        "probe_ms": probes,
        "probe_median_ms": statistics.median(answered_probes) if answered_probes else None,
        "probes_unanswered": len(probes) - len(answered_probes),
        "probe_timeout_s": args.probe_timeout,
    }
    print(json.dumps(result))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--cookie", default="")
    parser.add_argument("--pids", required=True)
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--concurrency", type=int, default=200)
    parser.add_argument("--connect-timeout", type=float, default=10.0)
    parser.add_argument("--deadline", type=float, default=60.0, help="seconds for opening all")
    parser.add_argument("--stall", type=float, default=4.0, help="end the opening after this long without news")
    parser.add_argument("--probes", type=int, default=5)
    parser.add_argument("--probe-timeout", type=float, default=2.0)
    asyncio.run(main(parser.parse_args()))
