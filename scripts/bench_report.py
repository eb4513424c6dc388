#!/usr/bin/env python3
"""Turns one run of scripts/bench.sh (its output folder) into BENCHMARKS.md.

Every row: our figure, the baseline measured in the same run, their ratio, the goal and whether
it is met. Figures are medians of the benchmark repetitions (of five processes for the first
start). The before/after section reads benchmarks/before.json: figures of the tree before the
fixes, measured the same way.
"""
import json
import os
import re
import statistics
import sys

out_dir, target = sys.argv[1], sys.argv[2]
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

with open(os.path.join(out_dir, "benchmarks.json")) as f:
    run = json.load(f)
medians = {}
for b in run["benchmarks"]:
    if b.get("aggregate_name") == "median":
        medians[b["run_name"]] = b


def ns(name):
    b = medians[name]
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def counter(name, key):
    return medians[name][key]


def fmt_time(value_ns):
    if value_ns < 1e3:
        return f"{value_ns:.3g} ns"
    if value_ns < 1e6:
        return f"{value_ns / 1e3:.3g} µs"
    return f"{value_ns / 1e6:.3g} ms"


rows = []


def row(figure, ours, baseline_name, baseline, goal, met, ratio=None):
    if ratio is None and isinstance(ours, (int, float)) and isinstance(baseline, (int, float)) and baseline:
        ratio = ours / baseline
    rows.append((figure, ours, baseline_name, baseline, ratio, goal, met))


def lead(figure, ours_name, baselines, goal="ahead of each baseline"):
    ours = ns(ours_name)
    for label, name in baselines:
        base = ns(name)
        row(figure, fmt_time(ours), label, fmt_time(base), goal, ours < base, ours / base)


# Records.
masked = ns("maskedRecord")
row("masked log record", fmt_time(masked), "integer test", fmt_time(ns("integerTest")),
    "near the integer test", masked < 3 * ns("integerTest"), masked / ns("integerTest"))
lead("masked log record", "maskedRecord",
     [("Boost.Log rejected record", "boostLogRejectedRecord"), ("spdlog disabled level", "spdlogDisabledLevel")])
lead("enabled record, discarding sink", "enabledRecordDiscarded",
     [("Boost.Log, same sink", "boostLogRecordDiscarded"), ("spdlog, null sink", "spdlogRecordDiscarded")],
     goal="ahead of each baseline")
trace = ns("disabledTraceScope")
row("disabled trace scope", fmt_time(trace), "masked log record", fmt_time(masked), "within 2x",
    trace <= 2 * masked, trace / masked)
enabled_trace = ns("enabledTraceScopeDiscarded")
row("enabled trace scope (two records)", fmt_time(enabled_trace), "masked log record", fmt_time(masked),
    "(figure only)", None, enabled_trace / masked)

# Futures.
lead("Promise/Future, one thread", "connectorOneThread",
     [("std::promise", "stdOneThread"), ("boost::promise", "boostOneThread")])
lead("Promise/Future, across threads", "connectorAcrossThreads/real_time",
     [("std::promise", "stdAcrossThreads/real_time"), ("boost::promise", "boostAcrossThreads/real_time")])
lead("then continuation", "connectorThen", [("boost::future::then (sync)", "boostThen")])


# Runs under "/process_time" count the CPU time of every thread of the process (spins
# included): `cpu_time` is that time per iteration, beside the wall time.
def process_run(name):
    return f"{name}/process_time/real_time"


def cpu_ns(name):
    b = medians[name]
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["cpu_time"] * scale


ours_across = process_run("connectorAcrossThreads")
for label, base in (("std::promise", "stdAcrossThreads"), ("boost::promise", "boostAcrossThreads")):
    row("Promise/Future, across threads, CPU time", fmt_time(cpu_ns(ours_across)), label,
        fmt_time(cpu_ns(process_run(base))), "(figure only)", None,
        cpu_ns(ours_across) / cpu_ns(process_run(base)))
# A get answered 100 µs after the waiter began: the waiter's own CPU (its spin before it sleeps).
ours_late = process_run("connectorLateAnswer/100")
for label, base in (("std::promise", "stdLateAnswer/100"), ("boost::promise", "boostLateAnswer/100")):
    ours_cpu, base_cpu = counter(ours_late, "waiter_cpu"), counter(process_run(base), "waiter_cpu")
    row("get answered late, waiter's CPU time", fmt_time(ours_cpu * 1e9), label, fmt_time(base_cpu * 1e9),
        "within 1.2x", ours_cpu <= 1.2 * base_cpu, ours_cpu / base_cpu)

queue_run = process_run

ours_trip, asio_trip = queue_run("queueRoundTrip"), queue_run("asioRoundTrip")
lead("SimpleWorkQueue round trip", ours_trip, [("asio io_context + post", asio_trip)])
row("SimpleWorkQueue round trip, CPU time", fmt_time(cpu_ns(ours_trip)), "asio io_context + post",
    fmt_time(cpu_ns(asio_trip)), "(figure only)", None, cpu_ns(ours_trip) / cpu_ns(asio_trip))
ours_stream, asio_stream = queue_run("queueStream/1024"), queue_run("asioStream/1024")
ours_rate = counter(ours_stream, "items_per_second")
asio_rate = counter(asio_stream, "items_per_second")
row("SimpleWorkQueue stream (items/s)", f"{ours_rate / 1e6:.3g} M/s", "asio io_context + post",
    f"{asio_rate / 1e6:.3g} M/s", "ahead of the baseline", ours_rate > asio_rate, ours_rate / asio_rate)
row("SimpleWorkQueue stream, CPU time per item", fmt_time(cpu_ns(ours_stream) / 1024),
    "asio io_context + post", fmt_time(cpu_ns(asio_stream) / 1024), "(figure only)", None,
    cpu_ns(ours_stream) / cpu_ns(asio_stream))
for gap in (100, 1000):
    ours_iso = queue_run(f"queueIsolated/{gap}")
    asio_iso = queue_run(f"asioIsolated/{gap}")
    sleeping_iso = queue_run(f"sleepingQueueIsolated/{gap}")
    ours_cpu, sleeping_cpu = cpu_ns(ours_iso), cpu_ns(sleeping_iso)
    row(f"isolated items {gap} µs apart, CPU time per item", fmt_time(ours_cpu),
        "queue that sleeps at once", fmt_time(sleeping_cpu), "within 1.2x", ours_cpu <= 1.2 * sleeping_cpu,
        ours_cpu / sleeping_cpu)
    row(f"isolated items {gap} µs apart, CPU time per item", fmt_time(ours_cpu), "asio io_context + post",
        fmt_time(cpu_ns(asio_iso)), "(figure only)", None, ours_cpu / cpu_ns(asio_iso))
    ours_share, sleeping_share = ours_cpu / ns(ours_iso), sleeping_cpu / ns(sleeping_iso)
    row(f"isolated items {gap} µs apart, share of a core", f"{ours_share:.2f}", "queue that sleeps at once",
        f"{sleeping_share:.2f}", "(figure only)", None, ours_share / sleeping_share)
    ours_wait = counter(ours_iso, "latency_us") * 1e3
    asio_wait = counter(asio_iso, "latency_us") * 1e3
    row(f"isolated items {gap} µs apart, wait before running", fmt_time(ours_wait), "asio io_context + post",
        fmt_time(asio_wait), "(figure only: the kernel's wake-up)", None, ours_wait / asio_wait)

# Lifecycle and cycles.
for n in (1, 16, 256):
    wall = ns(f"lifecycleLatePlugins/{n}/real_time")
    row(f"async lifecycle, {n} plug-ins answering after 10 ms", fmt_time(wall), "one plug-in's delay", "10 ms",
        "within 1.2x", wall <= 1.2 * 10e6, wall / 10e6)
cycles = {n: ns(f"startShutdownCycle/{n}/real_time") for n in (0, 16, 256)}
for n, t in cycles.items():
    row(f"startAsync → Running → shutdown, {n} plug-ins", fmt_time(t), "", "", "linear in plug-ins", None, None)
per_small = (cycles[16] - cycles[0]) / 16
per_large = (cycles[256] - cycles[16]) / 240
linear = per_small > 0 and 0.5 <= per_large / per_small <= 2.0
row("cycle growth per plug-in (16→256 vs 0→16)", fmt_time(per_large), "0→16", fmt_time(per_small),
    "ratio between 0.5 and 2", linear, per_large / per_small if per_small > 0 else None)

starts = []
with open(os.path.join(out_dir, "first_start.jsonl")) as f:
    for line in f:
        line = line.strip()
        if line:
            starts.append(json.loads(line))
first = statistics.median(s["first_start_ms"] for s in starts)
later = statistics.median(s["later_start_median_ms"] for s in starts)
row("first start of a process (startAsync → Running)", f"{first:.3g} ms", "", "", "under 5 ms", first < 5, None)
row("later start, no plug-ins", f"{later:.3g} ms", "", "", "under 2 ms", later < 2, None)
row("getUrl of a path, running connector", fmt_time(ns("getUrl")), "", "", "(figure only)", None, None)
lead("512-byte file through the static content handler, from memory", "staticFileFromMemory",
     [("the file named, then opened and read", "staticFileStreamed")])
blocked = "staticFileWhileAHandlerBlocks/iterations:2000/real_time"
alone = "staticFileAlone/iterations:2000/real_time"
if blocked in medians and alone in medians:
    added = ns(blocked) - ns(alone)
    row("512-byte file from the endpoint while another connection's handler blocks for 1 s (per request)",
        fmt_time(ns(blocked)), "no handler blocked", fmt_time(ns(alone)), "adds under 5 ms", added < 5e6,
        ns(blocked) / ns(alone))

# Memory.
row("heap of a constructed connector", f"{counter('idleConnectorMemory/iterations:1', 'heap_constructed_bytes'):.0f} B",
    "", "", "(figure only)", None, None)
row("heap of an idle running connector", f"{counter('idleConnectorMemory/iterations:1', 'heap_running_bytes'):.0f} B",
    "", "", "(figure only)", None, None)
row("threads one connector starts", f"{counter('idleConnectorMemory/iterations:1', 'threads_started'):.0f}", "", "",
    "(figure only)", None, None)
row("heap of one Promise/Future pair", f"{counter('futureMemory/iterations:1', 'heap_bytes'):.0f} B", "", "",
    "(figure only)", None, None)
threads_path = os.path.join(out_dir, "host_threads.txt")
if os.path.exists(threads_path):
    host_threads = int(open(threads_path).read().strip())
    # Less the host's main thread and the connector's own (the row above).
    server_threads = host_threads - 1 - int(counter("idleConnectorMemory/iterations:1", "threads_started"))
    row("server threads at idle (example host's threads less main and connector)", f"{server_threads}", "",
        "", "(figure only)", None, None)
growth = counter("startFromNewThreads/iterations:1", "rss_growth_bytes")
row("resident growth, start+stop from 10 new threads", f"{growth / 1024:.0f} KiB", "", "", "under 1 MiB",
    growth < 1 << 20, None)


# Endpoint.
def parse_wrk(path):
    if not os.path.exists(path):
        return None
    text = open(path).read()
    rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    total = re.search(r"(\d+) requests in", text)
    errors = re.search(r"Socket errors: (.*)", text)
    if not rps:
        return None
    p99_ms = None
    if p99:
        p99_ms = float(p99.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[p99.group(2)]
    return {"rps": float(rps.group(1)), "p99_ms": p99_ms, "non2xx": int(non2xx.group(1)) if non2xx else 0,
            "requests": int(total.group(1)) if total else 0, "errors": errors.group(1).strip() if errors else ""}


def cpu_ticks(name):
    """CPU seconds (user + system, all threads of the processes) around one wrk run."""
    path = os.path.join(out_dir, f"cpu_{name}.txt")
    if not os.path.exists(path):
        return None
    before, after, tck = (int(v) for v in open(path).read().split())
    return (after - before) / tck


def load_json(name):
    path = os.path.join(out_dir, name)
    if not os.path.exists(path):
        return None
    try:
        with open(path) as f:
            return json.load(f)
    except ValueError:
        return None


def ms(value):
    return f"{value:.3g} ms" if value is not None else "none"


def ratio_of(a, b):
    return a / b if a is not None and b else None


def read_words(name):
    path = os.path.join(out_dir, name)
    return open(path).read().split() if os.path.exists(path) else []


load_notes = []
endpoint_figures = {}  # for the before/after table: our figure with its share of nginx's at 4 workers
rounds_words = read_words("rounds.txt")
rounds = int(rounds_words[0]) if rounds_words else 0
wrk_seconds = rounds_words[1] if len(rounds_words) > 1 else "?"
quick = "quick" in rounds_words
workers_words = read_words("nginx_workers.txt")
auto_workers = workers_words[1] if len(workers_words) > 1 else "?"
keepalive_words = read_words("keepalive.txt")
kinds = (("static", "512-byte file"), ("generated", "generated 403"))
protocols = (("", "plain HTTP"), ("tls_", "HTTPS"))
servers = ("connector", "nginx4", "nginx")


def cell(server, prefix, kind, c):
    """The rounds of one cell: median req/s and p99, CPU per request over all rounds, each round's figures."""
    runs = []
    for r in range(1, rounds + 1):
        name = f"{server}_{prefix}{kind}_{c}_r{r}"
        w = parse_wrk(os.path.join(out_dir, f"wrk_{name}.txt"))
        if w:
            w["cpu_s"] = cpu_ticks(name)
            w["cpu_us"] = w["cpu_s"] / w["requests"] * 1e6 if w["cpu_s"] is not None and w["requests"] else None
            runs.append(w)
    if not runs:
        return None
    requests = sum(w["requests"] for w in runs)
    cpu = [w["cpu_s"] for w in runs if w["cpu_s"] is not None]
    p99s = [w["p99_ms"] for w in runs if w["p99_ms"] is not None]
    return {"rps": statistics.median(w["rps"] for w in runs), "p99_ms": statistics.median(p99s) if p99s else None,
            "cpu_us": sum(cpu) / requests * 1e6 if requests and len(cpu) == len(runs) else None, "runs": runs,
            "non2xx": sum(w["non2xx"] for w in runs), "errors": [w["errors"] for w in runs if w["errors"]]}


def spread(ours, base, key):
    """Our figure over nginx's, round by round: 'lowest–highest' when there is more than one round."""
    per = [a[key] / b[key] for a, b in zip(ours["runs"], base["runs"]) if a[key] and b[key]]
    return f" ({min(per):.2f}–{max(per):.2f})" if len(per) > 1 else ""


endpoint_rows = []  # (figure, ours, nginx-4, ratio-4, nginx-auto, ratio-auto, goal, met)


def endpoint_row(figure, ours, n4, nauto, key, fmt, goal, met_of):
    o, a, b = (x[key] if x else None for x in (ours, n4, nauto))
    r4, rauto = ratio_of(o, a), ratio_of(o, b)
    r4_text = f"{r4:.2f}{spread(ours, n4, key)}" if r4 is not None else ""
    rauto_text = f"{rauto:.2f}{spread(ours, nauto, key)}" if rauto is not None else ""
    met = met_of(o, a) if met_of and o is not None and a is not None else None
    endpoint_rows.append((figure, fmt(o), fmt(a), r4_text, fmt(b), rauto_text, goal, met))


def fmt_rps(v):
    return f"{v:.0f}" if v is not None else "none"


def fmt_us(v):
    return f"{v:.1f} µs" if v is not None else "none"


for prefix, protocol in protocols:
    for kind, label in kinds:
        for c in (1, 16, 64):
            ours, n4, nauto = (cell(s, prefix, kind, c) for s in servers)
            where = f"{protocol}, {label}, {c} connection{'s' if c > 1 else ''}"
            if not ours or not n4:
                load_notes.append(f"{where}: no wrk figures")
                continue
            endpoint_row(f"{where}: requests/s", ours, n4, nauto, "rps", fmt_rps, "≥ 1.0x nginx-4",
                         lambda o, b: o >= b)
            at_64 = c == 64
            endpoint_row(f"{where}: p99", ours, n4, nauto, "p99_ms", ms, "< 1 ms" if at_64 else "(figure only)",
                         (lambda o, b: o < 1) if at_64 else None)
            loaded = c >= 16
            endpoint_row(f"{where}: CPU per request", ours, n4, nauto, "cpu_us", fmt_us,
                         "≤ nginx-4" if loaded else "(figure only)", (lambda o, b: o <= b) if loaded else None)
            if not prefix:
                endpoint_figures[f"endpoint_{kind}_{c}"] = (
                    f"{ours['rps']:.0f} req/s ({ours['rps'] / n4['rps']:.2f} of nginx at 4 workers)")
                if kind == "static" and ours["p99_ms"] is not None:
                    endpoint_figures[f"endpoint_p99_static_{c}"] = f"{ours['p99_ms']:.3g} ms"
            # The file is served with the session cookie; anything but 2xx means the figure is not the file's.
            for name, figures in (("ours", ours), ("nginx-4", n4), ("nginx-auto", nauto)):
                if figures and kind == "static" and figures["non2xx"]:
                    load_notes.append(f"{where}, {name}: {figures['non2xx']} responses were not 2xx/3xx")
                if figures and figures["errors"]:
                    load_notes.append(f"{where}, {name}: wrk counted socket errors ({'; '.join(figures['errors'])})")


# Idle connections held at once.
idle = {name: load_json(f"idle_{name}.json") for name in ("connector", "nginx", "connector_tls", "nginx_tls")}


def idle_held(r):
    return f"{r['held']} of {r['attempted']}" if r else "no figure"


for prefix, protocol in (("", "plain HTTP"), ("_tls", "HTTPS")):
    ours, base = idle[f"connector{prefix}"], idle[f"nginx{prefix}"]
    all_held = bool(ours) and ours["held"] >= ours["attempted"]
    row(f"idle kept-alive connections held at once, {protocol}", idle_held(ours), "nginx auto", idle_held(base),
        "all 10,000", all_held and ours["attempted"] >= 10000, None)
    if ours and ours["held"] < ours["attempted"]:
        failed = ", ".join(f"{v} {k}" for k, v in sorted(ours["failed"].items())) or "none failed"
        load_notes.append(
            f"idle {protocol}: of {ours['attempted']} connections {ours['answered']} were answered, "
            f"{ours['closed_after_answer']} of those closed by the server while the others were opened, "
            f"{ours['held']} held when measured ({failed}; opening took {ours['opening_s']} s)")
    if not prefix:
        growth = ours["rss_growth_kib"] / 1024 if ours else None
        base_growth = base["rss_growth_kib"] / 1024 if base else None
        row(f"idle {protocol}: resident growth of the host, {ours['held'] if ours else 0} connections held",
            f"{growth:.1f} MB" if growth is not None else "none", "nginx auto, its workers",
            f"{base_growth:.1f} MB" if base_growth is not None else "none", "under 64 MB for 10,000",
            all_held and growth < 64, ratio_of(growth, base_growth) if all_held else None)
    else:
        per = ours["per_connection_kib"] if ours else None
        base_per = base["per_connection_kib"] if base else None
        row(f"idle {protocol}: resident memory per held connection", f"{per:.1f} KB" if per is not None else "none",
            "nginx auto, its workers", f"{base_per:.1f} KB" if base_per is not None else "none",
            "at most 2x nginx's, 10,000 held", all_held and per is not None and base_per is not None
            and per <= 2 * base_per, ratio_of(per, base_per) if all_held else None)
    probe, base_probe = (ours or {}).get("probe_median_ms"), (base or {}).get("probe_median_ms")
    # Met only while all of them are held: with a few held the figure says little.
    row(f"idle {protocol}: new request on a new connection while {ours['held'] if ours else 0} are held (median)",
        ms(probe), "nginx auto", ms(base_probe), "under 5 ms, 10,000 held",
        all_held and probe is not None and probe < 5 and not ours["probes_unanswered"],
        ratio_of(probe, base_probe))
    if ours and ours["probes_unanswered"]:
        load_notes.append(f"idle {protocol}: {ours['probes_unanswered']} of {len(ours['probe_ms'])} new requests "
                          f"had no answer within {ours['probe_timeout_s']} s")

# Threads of the idle host (all of them, before its first request and after the load).
idle_path = os.path.join(out_dir, "host_threads_idle.txt")
if os.path.exists(idle_path):
    plain_idle, tls_idle = (int(v) for v in open(idle_path).read().split())
    after_path = os.path.join(out_dir, "host_threads_after_load.txt")
    plain_after, tls_after = (int(v) for v in open(after_path).read().split()) if os.path.exists(after_path) \
        else (None, None)
    goal = f"I/O threads (min(cores, 4) = {min(os.cpu_count() or 1, 4)}) + handler pool's minimum"
    row("threads of the example host at idle, plain HTTP (after the load)", f"{plain_idle} ({plain_after})", "", "",
        goal, None, None)
    row("threads of the example host at idle, HTTPS (after the load)", f"{tls_idle} ({tls_after})", "", "", goal,
        None, None)
    names_path = os.path.join(out_dir, "host_thread_names.txt")
    if os.path.exists(names_path):
        names = ", ".join(" ".join(line.split()[1:]) + f" ×{line.split()[0]}"
                          for line in open(names_path) if line.strip())
        load_notes.append(f"threads of the idle plain host by name: {names}")

# TLS handshakes.
tls, tls_base = load_json("tls_connector.json"), load_json("tls_nginx.json")
if tls:
    row("TLS handshake, full (median)", ms(tls["full_median_ms"]), "nginx auto", ms((tls_base or {}).get("full_median_ms")),
        "under 2 ms", tls["full_median_ms"] is not None and tls["full_median_ms"] < 2,
        ratio_of(tls["full_median_ms"], (tls_base or {}).get("full_median_ms")))
    row("TLS handshake, resumed from a ticket (median)", ms(tls["resumed_median_ms"]), "nginx auto",
        ms((tls_base or {}).get("resumed_median_ms")), "under 2 ms",
        tls["resumed_median_ms"] is not None and tls["resumed_median_ms"] < 2,
        ratio_of(tls["resumed_median_ms"], (tls_base or {}).get("resumed_median_ms")))
    works = tls["resumption_attempts"] > 0 and tls["resumed"] == tls["resumption_attempts"] and \
        "TLSv1.3" in tls["versions"]
    row("TLS 1.3 session resumption (tickets): resumed of tried", f"{tls['resumed']} of {tls['resumption_attempts']} "
        f"({', '.join(tls['versions'])})", "nginx auto",
        f"{tls_base['resumed']} of {tls_base['resumption_attempts']} ({', '.join(tls_base['versions'])})"
        if tls_base else "none", "works", works, None)

# Start and stop of the example host.
start_stop = load_json("start_stop.json")
if start_stop:
    start_ms, stop_ms = start_stop["start_to_link_median_ms"], start_stop["stop_median_ms"]
    row(f"example host, process start to printed link (median of {start_stop['runs']})", ms(start_ms), "", "",
        "under 30 ms", start_ms is not None and start_ms < 30, None)
    row(f"example host, SIGINT to exit (median of {start_stop['runs']})", ms(stop_ms), "", "", "under 20 ms",
        stop_ms is not None and stop_ms < 20, None)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_messaging_rows  # noqa: E402

bench_messaging_rows.add_rows(out_dir, row)

for name in ("endpoint_start", "endpoint_end"):
    path = os.path.join(out_dir, f"loadavg_{name}.txt")
    if os.path.exists(path):
        load_notes.append(f"load average at the {name.split('_')[1]} of the endpoint part: "
                          + " ".join(open(path).read().split()[:3]))


lines = [
    "# Benchmarks",
    "",
    "One run of `bash scripts/bench.sh` (Release, this machine; regenerate with the same command)."
    + (" **Quick mode (`BENCH_QUICK=1`): one short round and a short suite, for trying the script; "
       "the figures are not the benchmark's.**" if quick else ""),
    f"Machine: {run['context'].get('num_cpus')} CPUs at {run['context'].get('mhz_per_cpu')} MHz, "
    f"load average at start {', '.join(f'{x:.1f}' for x in run['context'].get('load_avg', []))}. "
    "Figures are medians of five repetitions; the baselines ran in the same process, in the same run.",
    "",
    "| figure | ours | baseline | baseline figure | ratio | goal | met |",
    "|---|---|---|---|---|---|---|",
]
for figure, ours, base_name, base, ratio, goal, met in rows:
    ratio_text = f"{ratio:.2f}" if ratio is not None else ""
    met_text = "" if met is None else ("yes" if met else "**no**")
    lines.append(f"| {figure} | {ours} | {base_name} | {base} | {ratio_text} | {goal} | {met_text} |")
if endpoint_rows:
    lines += [
        "",
        "## The endpoint beside nginx",
        "",
        f"Interleaved in the same run: {rounds} round{'s' if rounds != 1 else ''} of {wrk_seconds} s wrk runs per "
        f"cell, ours, nginx at 4 workers (nginx-4, our 4 I/O threads) and nginx at `worker_processes auto` "
        f"(nginx-auto, {auto_workers} workers) back to back, the order turning each round. Requests/s and p99 are "
        "medians over the rounds, CPU per request is all rounds' CPU over all their requests; a ratio's "
        "brackets give its lowest and highest round."
        + (f" Both sides keep a connection for {keepalive_words[0]} requests and {keepalive_words[1]} ms idle."
           if len(keepalive_words) == 2 else ""),
        "",
        "| row | ours | nginx-4 | ours / nginx-4 | nginx-auto | ours / nginx-auto | goal | met |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for figure, ours, n4, r4, nauto, rauto, goal, met in endpoint_rows:
        met_text = "" if met is None else ("yes" if met else "**no**")
        lines.append(f"| {figure} | {ours} | {n4} | {r4} | {nauto} | {rauto} | {goal} | {met_text} |")
if load_notes:
    lines += ["", "Endpoint notes of this run:", ""] + [f"- {note}." for note in load_notes]

before_path = os.path.join(root, "benchmarks", "before.json")
if os.path.exists(before_path):
    before = json.load(open(before_path))
    lines += ["", "## Before and after the fixes", "", before.get("how", ""), "",
              "| figure | before | after |", "|---|---|---|"]
    current = {
        "first_start_ms": f"{first:.3g} ms",
        "later_start_ms": f"{later:.3g} ms",
        "rss_growth_10_threads": f"{growth / 1024:.0f} KiB",
        "disabled_trace_scope": fmt_time(trace),
        "queue_round_trip": fmt_time(ns(ours_trip)),
        "queue_stream": f"{ours_rate / 1e6:.3g} M/s",
        "future_across_threads": fmt_time(ns("connectorAcrossThreads/real_time")),
        **endpoint_figures,
    }
    for key, entry in before["figures"].items():
        lines.append(f"| {entry['label']} | {entry['value']} | {current.get(key, '')} |")

notes_path = os.path.join(root, "benchmarks", "NOTES.md")
if os.path.exists(notes_path):
    lines += ["", open(notes_path).read().strip()]

with open(target, "w") as f:
    f.write("\n".join(lines) + "\n")
