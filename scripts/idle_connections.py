#!/usr/bin/python3
"""Latency of "/health" while idle and slow connections are open, on loopback only.

Starts build/server/quenfold-backend on a free port with an empty library, measures "/health"
(N requests, each on a fresh connection) alone, then again while IDLE connections send nothing
and SLOW connections send one header line every 3 s, and prints median and p99 of both.

    scripts/idle_connections.py [--idle 200] [--slow 20] [--requests 200]
"""
import argparse
import http.client
import re
import socket
import statistics
import subprocess
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def percentile(values, q):
    ordered = sorted(values)
    k = (len(ordered) - 1) * q
    lo = int(k)
    hi = min(lo + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


def health_times_ms(port, n):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        conn.request("GET", "/health")
        response = conn.getresponse()
        response.read()
        conn.close()
        if response.status != 200:
            raise SystemExit(f"/health answered {response.status}")
        times.append((time.perf_counter() - t0) * 1000.0)
    return times


def slow_client(port, stop):
    try:
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(b"GET /health HTTP/1.1\r\n")
        while not stop.wait(3.0):
            sock.sendall(b"X-Slow: 1\r\n")
    except OSError:
        pass  # the server dropped the stalled connection


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--idle", type=int, default=200)
    parser.add_argument("--slow", type=int, default=20)
    parser.add_argument("--requests", type=int, default=200)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as data:
        backend = subprocess.Popen(
            [str(ROOT / "build/server/quenfold-backend"), "--port", "0", "--data-dir", data],
            stdout=subprocess.PIPE, text=True)
        try:
            line = backend.stdout.readline()
            port = int(re.search(r"http://127\.0\.0\.1:(\d+)", line).group(1))
            threading.Thread(target=lambda: [None for _ in backend.stdout], daemon=True).start()
            health_times_ms(port, 20)  # warm up
            alone = health_times_ms(port, args.requests)

            idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(args.idle)]
            stop = threading.Event()
            slow = [threading.Thread(target=slow_client, args=(port, stop), daemon=True)
                    for _ in range(args.slow)]
            for t in slow:
                t.start()
            time.sleep(0.5)
            loaded = health_times_ms(port, args.requests)
            stop.set()
            for s in idle:
                s.close()
        finally:
            backend.terminate()
            backend.wait(timeout=10)

    for name, times in (("alone", alone), (f"{args.idle} idle + {args.slow} slow", loaded)):
        print(f"/health {name}: median {statistics.median(times):.2f} ms, "
              f"p99 {percentile(times, 0.99):.2f} ms, max {max(times):.2f} ms "
              f"({len(times)} requests)")


if __name__ == "__main__":
    main()
