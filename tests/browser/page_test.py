#!/usr/bin/env python3
"""The built-in page in a real browser: headless Chromium from Debian, driven by chromedriver.

Writes the demo library, starts the backend on a free port without --frontend-dir, opens "/" and
checks that the song list loads, the first song aligns, bar lines are drawn where "/align" puts
them, dragging a line sends a refit and the page redraws where "/refit" puts the bars, backend
refusals are shown, anchors are removed and saved, and the drum track exports. Prints how long the
page took from the backend's answer to the finished drawing (first alignment; median of the
refits) and leaves a screenshot in the output folder.

  page_test.py --backend build/server/quenfold-backend --studio build/tools/quenfold-studio \
               --out build/tests/page
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

BAR_LINE = (255, 214, 102)
ANCHOR = (255, 95, 210)


class Backend:
    def __init__(self, binary, data_dir):
        self.process = subprocess.Popen(
            [binary, "--data-dir", data_dir, "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.time() + 60
        self.url = None
        while time.time() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            found = re.search(r"listening on (http://127\.0\.0\.1:\d+)", line)
            if found:
                self.url = found.group(1)
                break
        if self.url is None:
            self.stop()
            raise RuntimeError("the backend did not start")
        # Keep reading its console so it never blocks on a full pipe.
        self.lines = []
        import threading
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.process.stdout:
            self.lines.append(line)

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=300) as r:
            return json.loads(r.read())

    def post(self, path, body):
        request = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=300) as r:
            return json.loads(r.read())

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,800", "--autoplay-policy=no-user-gesture-required",
                "--force-device-scale-factor=1"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    service = Service(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


def wait_for(driver, script, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}; page error: {error_text(driver)!r}")


def error_text(driver):
    return driver.execute_script(
        "const e = document.getElementById('error'); return e.hidden ? '' : e.textContent;")


def pixel(driver, x, y):
    return tuple(driver.execute_script(
        "const c = document.getElementById('wave'); const r = window.devicePixelRatio || 1;"
        "return Array.from(c.getContext('2d').getImageData(Math.floor(arguments[0] * r),"
        " Math.floor(arguments[1] * r), 1, 1).data.slice(0, 3));", x, y))


def near(colour, want, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, want))


def view_geometry(driver):
    return driver.execute_script(
        "const v = window.qf.view; return {t0: v.t0, t1: v.t1, w: v.wave.clientWidth,"
        " h: v.wave.clientHeight};")


def x_of(geometry, t):
    return (t - geometry["t0"]) / (geometry["t1"] - geometry["t0"]) * geometry["w"]


def check_lines_where(driver, bar_times, colour, bars):
    """Each bar's line is drawn at the x its time maps to, in the given colour."""
    g = view_geometry(driver)
    y = g["h"] * 0.62
    for bar in bars:
        x = x_of(g, bar_times[bar])
        if not 1 <= x <= g["w"] - 2:
            continue
        seen = [pixel(driver, x + dx, y) for dx in (-1, 0, 1)]
        assert any(near(c, colour) for c in seen), f"bar {bar}: no line at x={x:.1f}: {seen}"


def drag_line(driver, overlay, bar, dx):
    g = view_geometry(driver)
    x = x_of(g, driver.execute_script("return window.qf.view.fit.bar_times[arguments[0]]", bar))
    answered = driver.execute_script("return window.qf.refitsAnswered")
    actions = ActionChains(driver)
    actions.move_to_element_with_offset(overlay, round(x - g["w"] / 2), round(g["h"] * 0.1))
    actions.click_and_hold()
    for step in range(1, 6):
        actions.move_by_offset(round(dx / 5), 0).pause(0.03)
    actions.release().perform()
    wait_for(driver, f"return window.qf.refitsAnswered > {answered} && "
             "!window.qf.view.drag && window.qf.state.anchors.some(([b]) => b === "
             f"{bar}) && window.qf.timings.refitToDraw.length > 0", 60, f"the refit of bar {bar}")
    # Let the last answer in flight land and be drawn.
    wait_for(driver, "return window.qf.refits.idle", 60, "the last refit")
    time.sleep(0.2)


def run(args):
    work = tempfile.mkdtemp(prefix="qf-page-")
    os.makedirs(args.out, exist_ok=True)
    backend = None
    driver = None
    try:
        songs_dir = os.path.join(work, "Songs")
        subprocess.run([args.studio, "demo", songs_dir], check=True, stdout=subprocess.DEVNULL)
        backend = Backend(args.backend, work)
        songs = backend.get("/songs")
        assert len(songs) >= 1, "the demo library has no songs"
        first = songs[0]["path"]

        driver = browser()
        driver.get(backend.url + "/")
        wait_for(driver, "return window.qf && window.qf.ready", 300, "the first song")
        listed = driver.execute_script(
            "return Array.from(document.querySelectorAll('#songs li')).map(li => li.textContent)")
        assert listed == [s["name"] for s in songs], listed
        modes = driver.execute_script(
            "return Array.from(document.getElementById('mode').options).map(o => o.value)")
        assert modes == [m["mode"] for m in backend.get("/modes")], modes

        # The bars the page drew are the ones "/align" answers.
        align = backend.post("/align", {"song_dir": first, "mode": "hybrid"})
        drawn = driver.execute_script("return window.qf.view.fit.bar_times")
        assert len(drawn) == align["n_bars"] + 1
        assert max(abs(a - b) for a, b in zip(drawn, align["bar_times"])) < 1e-9
        check_lines_where(driver, align["bar_times"], BAR_LINE, range(align["n_bars"] + 1))
        g = view_geometry(driver)
        between = x_of(g, (align["bar_times"][1] + align["bar_times"][2]) / 2)
        assert not near(pixel(driver, between, g["h"] * 0.62), BAR_LINE, 20), "line between bars"
        peaks = driver.execute_script("return window.qf.view.peaks")
        assert peaks["points"] > 100 and max(peaks["max"]) > 0.05, "no waveform"
        info = driver.execute_script("return window.qf.view.info")
        assert info is not None and len(info["confidence"]) == align["n_bars"]

        # Drag a line: a refit with that anchor, redrawn where "/refit" puts the bars.
        overlay = driver.find_element(By.ID, "overlay")
        n = align["n_bars"]
        drag_bars = [b for b in range(2, n - 1)][:: max(1, (n - 3) // 6)][:6]
        for i, bar in enumerate(drag_bars):
            drag_line(driver, overlay, bar, 25 if i % 2 == 0 else -20)
        anchors = driver.execute_script("return window.qf.state.anchors")
        assert sorted(b for b, _ in anchors) == sorted(drag_bars), anchors
        refit = backend.post("/refit", {"song_dir": first, "mode": "hybrid", "anchors": anchors})
        drawn = driver.execute_script("return window.qf.view.fit.bar_times")
        assert max(abs(a - b) for a, b in zip(drawn, refit["bar_times"])) < 1e-9
        moved = [b for b in range(n + 1) if b not in drag_bars]
        check_lines_where(driver, refit["bar_times"], BAR_LINE, moved)
        check_lines_where(driver, refit["bar_times"], ANCHOR, drag_bars)
        for bar, t in anchors:
            assert abs(refit["bar_times"][bar] - t) < 0.05, (bar, t, refit["bar_times"][bar])
        driver.save_screenshot(os.path.join(args.out, "page.png"))

        # A mode without anchors: the backend's own refusal is shown.
        driver.execute_script(
            "const s = document.getElementById('mode'); s.value = 'dp';"
            " s.dispatchEvent(new Event('change'));")
        shown = wait_for(driver, "const e = document.getElementById('error');"
                         " return !e.hidden && e.textContent", 60, "the refusal")
        assert shown == "dp mode has no anchor mechanism; use hybrid or smooth", shown
        driver.execute_script(
            "const s = document.getElementById('mode'); s.value = 'hybrid';"
            " s.dispatchEvent(new Event('change'));")
        wait_for(driver, "return document.getElementById('error').hidden", 60, "the refit")

        # Remove one anchor, save the rest, export the drum track.
        driver.find_element(By.CSS_SELECTOR, "#anchors li button").click()
        wait_for(driver, f"return window.qf.state.anchors.length === {len(drag_bars) - 1}", 10,
                 "the removal")
        kept = driver.execute_script("return window.qf.state.anchors")
        driver.find_element(By.ID, "save").click()
        wait_for(driver, "return /saved/.test(document.getElementById('status').textContent)", 60,
                 "the save")
        with open(os.path.join(first, "anchors.json")) as f:
            saved = json.load(f)
        assert saved["mode"] == "hybrid" and len(saved["anchors"]) == len(kept), saved
        assert all(s[0] == k[0] and abs(s[1] - k[1]) < 1e-9 for s, k in zip(saved["anchors"], kept))
        driver.find_element(By.ID, "export").click()
        status = wait_for(driver, "const s = document.getElementById('status').textContent;"
                          " return /exported/.test(s) && s", 120, "the export")
        path = status.split("exported ", 1)[1]
        assert path.endswith("-AUTO-SYNCED.mid") and os.path.getsize(path) > 0, status

        # Listening: the recording plays and clicks are scheduled on the audio clock.
        driver.execute_script("document.getElementById('play').click()")
        wait_for(driver, "return !document.getElementById('audio').paused &&"
                 " document.getElementById('audio').currentTime > 0.3", 30, "playback")
        clicks = wait_for(driver, "return window.qf.player.clicksScheduled", 10, "clicks")
        assert clicks > 0

        timings = driver.execute_script("return window.qf.timings")
        first_draw = timings["alignToDraw"][0]
        refits = timings["refitToDraw"]
        print(f"[page] first song drawn {first_draw:.1f} ms after /align answered")
        print(f"[page] refit answer to redraw: median {statistics.median(refits):.1f} ms over "
              f"{len(refits)} answers (max {max(refits):.1f} ms)")
        print(f"[page] screenshot: {os.path.join(args.out, 'page.png')}")
        # Refused requests are logged by the browser too; the page must raise nothing itself.
        errors = [e for e in driver.get_log("browser")
                  if e["level"] == "SEVERE" and e["source"] != "network"]
        assert not errors, errors
    finally:
        if driver is not None:
            driver.quit()
        if backend is not None:
            backend.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--backend", required=True)
    parser.add_argument("--studio", required=True)
    parser.add_argument("--out", required=True)
    run(parser.parse_args())
    print("[page] ok")


if __name__ == "__main__":
    sys.exit(main())
