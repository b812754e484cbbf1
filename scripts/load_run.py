#!/usr/bin/python3
"""A bounded load run of the backend with Debian's wrk, on loopback only.

Writes one studio song (a 3-minute "drift" song) into a temporary library, starts
build/server/quenfold-backend on a free port, loads the song once, then runs wrk for SECONDS
each (CONNECTIONS connections, 2 threads) against:
  GET  /songs
  POST /refit          two anchors, hybrid mode
  GET  /file/audio     a random 64 KiB byte range of the full mix
and prints requests per second, p50/p99 latency, errors (socket errors and answers other than
2xx) and the backend's resident memory before, during (maximum) and after the runs.

    scripts/load_run.py [--seconds 10] [--connections 8]

Needs the build (scripts/build.sh) and wrk (installed from Debian when missing).
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"

REFIT_LUA = """
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = [==[%s]==]
"""

RANGE_LUA = """
local size = %d
math.randomseed(7)
request = function()
  local first = math.random(0, size - 65537)
  return wrk.format("GET", nil, {["Range"] = "bytes=" .. first .. "-" .. (first + 65535)})
end
"""


def ensure_wrk():
    if shutil.which("wrk"):
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "wrk"],
                   check=True, env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mb(pid):
    try:
        text = Path(f"/proc/{pid}/status").read_text()
    except OSError:  # the process has ended
        return 0.0
    for line in text.splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024.0
    return 0.0


def post_json(port, path, body):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                     data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=120) as response:
        return json.loads(response.read())


def to_ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def run_wrk(url, seconds, connections, script):
    args = ["wrk", f"-t{min(2, connections)}", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "10s"]
    if script:
        args += ["-s", script]
    out = subprocess.run(args + [url], check=True, capture_output=True, text=True).stdout
    latency = dict(re.findall(r"^\s+(50|99)%\s+(\S+)$", out, re.M))
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "requests": int(re.search(r"(\d+) requests in", out).group(1)),
        "p50": to_ms(latency["50"]),
        "p99": to_ms(latency["99"]),
        "errors": errors + (int(non_2xx.group(1)) if non_2xx else 0),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", type=int, default=8)
    args = parser.parse_args()
    ensure_wrk()

    with tempfile.TemporaryDirectory(prefix="quenfold_load_") as tmp:
        tmp = Path(tmp)
        songs = tmp / "data" / "Songs"
        subprocess.run([str(BUILD / "tools" / "quenfold-studio"), "song", "--scenario", "drift",
                        "--bars", "90", "--seed", "7", "--title", "load", str(songs)],
                       check=True, stdout=subprocess.DEVNULL)
        song = songs / "load"
        truth = json.loads((song / "ground_truth.json").read_text())
        audio = next((song / "Audio Track").glob("*.wav"))

        port = free_port()
        backend = subprocess.Popen([str(BUILD / "server" / "quenfold-backend"), "--port",
                                    str(port), "--data-dir", str(tmp / "data")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1)
                    break
                except OSError:
                    time.sleep(0.05)
            post_json(port, "/align", {"song_dir": str(song)})
            anchors = [[10, truth["bar_starts"][10] + 0.03], [60, truth["bar_starts"][60] - 0.02]]
            refit = {"song_dir": str(song), "mode": "hybrid", "anchors": anchors}
            post_json(port, "/refit", refit)

            (tmp / "refit.lua").write_text(REFIT_LUA % json.dumps(refit))
            (tmp / "range.lua").write_text(RANGE_LUA % audio.stat().st_size)
            quoted = urllib.request.quote(str(song))
            runs = [
                ("GET /songs", f"http://127.0.0.1:{port}/songs", None),
                ("POST /refit", f"http://127.0.0.1:{port}/refit", tmp / "refit.lua"),
                ("GET /file/audio (64 KiB ranges)",
                 f"http://127.0.0.1:{port}/file/audio?song_dir={quoted}", tmp / "range.lua"),
            ]
            memory = {"before": rss_mb(backend.pid), "max": 0.0}
            sampling = True

            def sample():
                while sampling:
                    memory["max"] = max(memory["max"], rss_mb(backend.pid))
                    time.sleep(0.2)

            sampler = threading.Thread(target=sample)
            sampler.start()
            results = []
            try:
                for name, url, script in runs:
                    results.append((name, run_wrk(url, args.seconds, args.connections,
                                                  str(script) if script else None)))
            finally:
                sampling = False
                sampler.join()
            memory["after"] = rss_mb(backend.pid)
        finally:
            backend.terminate()
            backend.wait()

    load = os.getloadavg()[0]
    print(f"wrk -t2 -c{args.connections} -d{args.seconds}s per route, load average {load:.1f}")
    print("| Route | Requests | Requests/s | p50 | p99 | Errors |")
    print("|---|---|---|---|---|---|")
    for name, r in results:
        print(f"| {name} | {r['requests']} | {r['rps']:.0f} | {r['p50']:.2f} ms | "
              f"{r['p99']:.2f} ms | {r['errors']} |")
    print(f"Resident memory: {memory['before']:.0f} MB before, {memory['max']:.0f} MB at most, "
          f"{memory['after']:.0f} MB after")


if __name__ == "__main__":
    main()
