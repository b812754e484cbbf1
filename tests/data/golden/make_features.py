#!/usr/bin/python3
"""Writes the golden vectors of the score-side full-mix features (features.json).

A plain numpy/scipy re-implementation, independent of the C++ code, of: the nominal timeline
(bar times at each bar's declared tempo, bar start ticks, tick to time), the expected drum
envelope, the chroma built from the notes and the note-onset activity. The inputs (a score record
with meter and tempo changes, and a note list with notes past the end, very short notes and two
attacks at one moment) are written too, so the test reads them from the same file.
Run with the Debian interpreter: /usr/bin/python3 make_features.py.
"""
import json
import math
import os

import numpy as np
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
TPB = 480

time_sig = [[4, 4], [4, 4], [6, 8], [7, 8], [3, 4], [4, 4], [2, 4], [4, 4]]
tempo = [100.0, 100.0, 130.0, 130.0, 87.5, 87.5, 87.5, 143.0]
n_bars = len(time_sig)
kick = [[0.0, 0.5], [0.0, 0.375, 0.5], [0.0], [0.0, 0.5714], [0.0], [], [0.0, 0.5], [0.0, 0.9999]]
snare = [[0.25, 0.75], [], [0.3333], [], [0.6667], [0.25], [], [0.5]]
hihat = [[k / 8 for k in range(8)], [0.0, 0.5], [], [k / 7 for k in range(7)], [0.0],
         [0.125, 0.875], [0.5], []]


def nominal_bar_times():
    t = [0.0]
    for (num, den), bpm in zip(time_sig, tempo):
        t.append(t[-1] + num * (60.0 / bpm) * (4.0 / den))
    return np.array(t)


def bar_start_ticks():
    ticks = [0]
    for num, den in time_sig:
        ticks.append(ticks[-1] + round(num * 4 / den * TPB))  # round(): halves to even
    return ticks


BAR_TIMES = nominal_bar_times()
BAR_TICKS = bar_start_ticks()


def tick_to_time(tick):
    b = int(np.searchsorted(BAR_TICKS, tick, side="right")) - 1
    b = min(max(b, 0), n_bars - 1)
    return BAR_TIMES[b] + (tick - BAR_TICKS[b]) / TPB * (60.0 / tempo[b])


rng = np.random.RandomState(11)
notes = []  # [start tick, duration, pitch, is_drum]
for _ in range(70):
    start = int(rng.randint(0, BAR_TICKS[-1]))
    dur = int(rng.choice([10, 60, 240, 480, 960, 2000]))
    notes.append([start, dur, int(rng.randint(28, 96)), int(rng.rand() < 0.3)])
notes += [
    [BAR_TICKS[-1] + 1000, 480, 60, 0],  # starts after the end of the timeline
    [BAR_TICKS[4], 5, 61, 0],            # far shorter than a frame, on a bar line
    [BAR_TICKS[5], 480, 64, 0],          # two attacks at one moment ...
    [BAR_TICKS[5], 120, 38, 1],          # ... one of them a drum
    [BAR_TICKS[-1] - 240, 2000, 71, 0],  # runs past the end
]


def frames(hop):
    return int(math.ceil(BAR_TIMES[-1] / hop)) + 1


def expected_chroma(hop):
    n = frames(hop)
    c = np.zeros((12, n))
    for start, dur, pitch, drum in notes:
        if drum:
            continue
        i0 = int(math.floor(tick_to_time(start) / hop))
        i1 = max(i0 + 1, int(math.floor(tick_to_time(start + dur) / hop)))
        if i0 >= n:
            continue
        c[pitch % 12, i0:min(i1, n)] += 1.0
    c = ndimage.gaussian_filter1d(c, 0.05 / hop, axis=1)
    return c / c.max() if c.max() > 0 else c


def expected_activity(hop):
    n = frames(hop)
    a = np.zeros(n)
    for start, _, _, _ in notes:
        f = int(np.round(tick_to_time(start) / hop))
        if 0 <= f < n:
            a[f] += 1.0
    a = ndimage.gaussian_filter1d(a, 0.03 / hop)
    return a / a.max() if a.max() > 0 else a


def expected_envelope(hop, sigma):
    n = frames(hop)
    env = np.zeros((3, n))
    for row, per_bar in enumerate([kick, snare, hihat]):
        for b, positions in enumerate(per_bar):
            d = BAR_TIMES[b + 1] - BAR_TIMES[b]
            for p in positions:
                f = int(np.round((BAR_TIMES[b] + p * d) / hop))
                if 0 <= f < n:
                    env[row, f] += 1.0
    return ndimage.gaussian_filter1d(env, sigma / hop, axis=1)


out = {
    "time_sig": time_sig, "tempo": tempo, "kick": kick, "snare": snare, "hihat": hihat,
    "notes": notes,
    "bar_times": BAR_TIMES.tolist(), "bar_ticks": BAR_TICKS,
    "note_times": [[tick_to_time(s), tick_to_time(s + d)] for s, d, _, _ in notes],
    "chroma": {str(h): expected_chroma(h).tolist() for h in (0.05, 0.03)},
    "activity": {str(h): expected_activity(h).tolist() for h in (0.02, 1024 / 22050)},
    "envelope": expected_envelope(0.01, 0.02).tolist(),
}
with open(os.path.join(HERE, "features.json"), "w") as f:
    json.dump(out, f, separators=(",", ":"))
    f.write("\n")
