#!/usr/bin/env python3
"""Times the example host: from the process start to the printed link, and from SIGINT to its
exit, a few times over, each on a port found free. Prints a JSON summary.

Usage: bench_start_stop.py HOST_BINARY [host options...]   (without --port)
"""
import json
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import time

RUNS = 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one(command):
    start = time.perf_counter()
    proc = subprocess.Popen(command + ["--port", str(free_port())], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    link_ms, buffer = None, b""
    deadline = start + 10
    try:
        while link_ms is None and time.perf_counter() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.perf_counter()))
            if not ready:
                break
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            buffer += chunk
            if any(b"nonce=" in line for line in buffer.split(b"\n")[:-1]):
                link_ms = (time.perf_counter() - start) * 1e3
        if link_ms is None:
            return None, None
        time.sleep(0.2)  # idle, as a host is when it is asked to stop
        stop = time.perf_counter()
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            return link_ms, None
        return link_ms, (time.perf_counter() - stop) * 1e3
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main():
    command = sys.argv[1:]
    starts, stops = [], []
    for _ in range(RUNS):
        link_ms, stop_ms = one(command)
        if link_ms is not None:
            starts.append(link_ms)
        if stop_ms is not None:
            stops.append(stop_ms)
    print(json.dumps({
        "start_to_link_median_ms": statistics.median(starts) if starts else None,
        "start_to_link_ms": [round(x, 1) for x in starts],
        "stop_median_ms": statistics.median(stops) if stops else None,
        "stop_ms": [round(x, 1) for x in stops],
        "runs": RUNS,
    }))


if __name__ == "__main__":
    main()
