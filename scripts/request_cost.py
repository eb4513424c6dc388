#!/usr/bin/env python3
"""Counts the endpoint's user-space instructions per request with callgrind.

Runs build/<flavour>/benchmarks/connector_request_cost under `valgrind --tool=callgrind` (the
client is this script, outside valgrind), and for each kind of answer sends warm-up requests,
zeroes the counts, sends N requests on one kept-alive connection, one after another, and dumps
the counts: the total of the dump divided by N is the figure. Counts repeat within a fraction of
a percent, whatever else the machine does.

Usage: scripts/request_cost.py [--build DIR] [--requests N] [--warmup N]
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile

HEAD = ("GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
        "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate, br\r\n"
        "{cookie}Sec-Fetch-Dest: document\r\nSec-Fetch-Mode: navigate\r\n"
        "Sec-Fetch-Site: none\r\n\r\n")


def receive(sock, pending):
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        pending += chunk
    head, rest = pending.split(b"\r\n\r\n", 1)
    status = int(head[9:12])
    match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    length = int(match.group(1)) if match else 0
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        rest += chunk
    return status, rest[length:]


def main():
    parser = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--build", default=os.path.join(root, "build", "release"))
    parser.add_argument("--requests", type=int, default=1000)
    parser.add_argument("--warmup", type=int, default=100)
    args = parser.parse_args()
    program = os.path.join(args.build, "benchmarks", "connector_request_cost")
    out = tempfile.mkdtemp(prefix="request-cost-")
    host = subprocess.Popen(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out + "/cg.%p",
         program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        text=True, bufsize=1)
    port, cookie = host.stdout.readline().split()
    port = int(port)

    def command(line):
        host.stdin.write(line + "\n")
        host.stdin.flush()
        if host.stdout.readline().strip() != "ok":
            raise RuntimeError("no answer to " + line)

    kinds = [("403", "/demo/small.html", "", 403),
             ("file", "/demo/small.html", "Cookie: " + cookie + "\r\n", 200),
             ("json", "/api/items/42", "Cookie: " + cookie + "\r\n", 200),
             ("pool", "/pool/small.html", "Cookie: " + cookie + "\r\n", 200)]
    results = {}
    for name, target, fields, expected in kinds:
        sock = socket.create_connection(("127.0.0.1", port))
        request = HEAD.format(target=target, port=port, cookie=fields).encode()
        pending = b""
        for i in range(args.warmup + args.requests):
            if i == args.warmup:
                command("zero")
            sock.sendall(request)
            status, pending = receive(sock, pending)
            if status != expected:
                raise RuntimeError("%s: status %d" % (name, status))
        command("dump " + name)
        sock.close()
        results[name] = None
    host.stdin.write("quit\n")
    host.stdin.close()
    host.wait()
    totals = {}
    for file in os.listdir(out):
        text = open(os.path.join(out, file)).read()
        desc = re.search(r"^desc: Trigger: Client Request: (\S+)", text, re.M)
        total = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
        if desc and total:
            totals[desc.group(1)] = int(total.group(1))
    print("callgrind files (callgrind_annotate --inclusive=yes):", out, file=sys.stderr)
    for name, *_ in kinds:
        print("%-5s %8.0f instructions per request" % (name, totals[name] / args.requests))


if __name__ == "__main__":
    sys.exit(main())
