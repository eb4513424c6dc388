"""Rows of the page channel's benchmark (scripts/bench_messaging.sh) for bench_report.py."""
import json
import os


def add_rows(out_dir, row):
    def load(name):
        path = os.path.join(out_dir, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    ours, base = load("messaging_connector.json"), load("messaging_ws.json")
    if not ours or not base:
        return
    row("page channel echo round trip, one connection, p50", f"{ours['echo_p50_us']:.0f} µs", "Node ws",
        f"{base['echo_p50_us']:.0f} µs", "at most the baseline's", ours["echo_p50_us"] <= base["echo_p50_us"],
        ours["echo_p50_us"] / base["echo_p50_us"])
    row("page channel echo round trip, one connection, p99", f"{ours['echo_p99_us']:.0f} µs", "Node ws",
        f"{base['echo_p99_us']:.0f} µs", "", None, ours["echo_p99_us"] / base["echo_p99_us"])
    row("page channel messages per second, one connection", f"{ours['messages_per_s']:.0f}/s", "Node ws",
        f"{base['messages_per_s']:.0f}/s", "at least 1.0x the baseline",
        ours["messages_per_s"] >= base["messages_per_s"], ours["messages_per_s"] / base["messages_per_s"])
    row("page channel broadcast until the last of 1000 subscribers has it, p99",
        f"{ours['broadcast_p99_ms']:.2f} ms", "Node ws", f"{base['broadcast_p99_ms']:.2f} ms", "under 10 ms",
        ours["broadcast_p99_ms"] < 10, ours["broadcast_p99_ms"] / base["broadcast_p99_ms"])
    if "broadcast_server_cpu_ms" in ours and "broadcast_server_cpu_ms" in base:
        row("page channel broadcast to 1000 subscribers, server processor time per broadcast",
            f"{ours['broadcast_server_cpu_ms']:.1f} ms", "Node ws", f"{base['broadcast_server_cpu_ms']:.1f} ms",
            "", None, ours["broadcast_server_cpu_ms"] / base["broadcast_server_cpu_ms"])
    if "idle_bytes_per_connection" in ours and "idle_bytes_per_connection" in base:
        row("page channel resident memory per idle connection",
            f"{ours['idle_bytes_per_connection'] / 1024:.1f} KB", "Node ws",
            f"{base['idle_bytes_per_connection'] / 1024:.1f} KB", "under 16 KB",
            ours["idle_bytes_per_connection"] < 16 * 1024, None)
