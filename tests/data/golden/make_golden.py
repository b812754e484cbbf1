#!/usr/bin/python3
"""Writes the golden vectors the DSP tests compare against.

Filter design and filtering, Gaussian smoothing, percentiles, interpolation and L-BFGS-B come
from Debian's python3-scipy / python3-numpy. The onset-strength envelope and the onset frames come
from a plain numpy re-implementation of the detector (float64 throughout), independent of the C++
code. Run with the Debian interpreter: /usr/bin/python3 make_golden.py. Outputs are small JSON files beside this script.
"""
import json
import math
import os

import numpy as np
import scipy
from scipy import ndimage, optimize, signal

HERE = os.path.dirname(os.path.abspath(__file__))


def dump(name, obj):
    with open(os.path.join(HERE, name), "w") as f:
        json.dump(obj, f, indent=None, separators=(",", ":"))
        f.write("\n")


def test_signal(n):
    """Deterministic input shared with the C++ tests (same formula there)."""
    i = np.arange(n, dtype=np.float64)
    return (np.sin(2 * math.pi * 0.01 * i) + 0.5 * np.sin(2 * math.pi * 0.23 * i + 0.3)
            + 0.25 * np.cos(2 * math.pi * 0.002 * i * i / n))


# ---------------------------------------------------------------- Butterworth and sosfiltfilt
FILTER_CASES = [
    ("lowpass", 1, [1000.0], 44100.0),
    ("lowpass", 2, [150.0], 22050.0),
    ("lowpass", 3, [1000.0], 44100.0),
    ("lowpass", 4, [150.0], 44100.0),
    ("lowpass", 5, [3000.0], 48000.0),
    ("highpass", 2, [150.0], 22050.0),
    ("highpass", 3, [500.0], 44100.0),
    ("highpass", 4, [2000.0], 44100.0),
    ("bandpass", 1, [300.0, 3000.0], 22050.0),
    ("bandpass", 2, [60.0, 200.0], 22050.0),
    ("bandpass", 3, [1000.0, 4000.0], 44100.0),
    ("bandpass", 4, [150.0, 350.0], 44100.0),
]
x = test_signal(300)
cases = []
for btype, order, cut, fs in FILTER_CASES:
    wn = cut[0] if len(cut) == 1 else cut
    sos = signal.butter(order, wn, btype, output="sos", fs=fs)
    cases.append({
        "btype": btype, "order": order, "cutoff_hz": cut, "fs_hz": fs,
        "sos": sos.tolist(),
        "zi": signal.sosfilt_zi(sos).tolist(),
        "filtfilt": signal.sosfiltfilt(sos, x).tolist(),
        "filtfilt_f32": signal.sosfiltfilt(sos, x.astype(np.float32)).tolist(),
    })
dump("butter_sosfiltfilt.json", {"scipy": scipy.__version__, "signal_length": 300, "cases": cases})

# ---------------------------------------------------------------- gaussian_filter1d
gcases = []
for n, sigma in [(50, 2.0), (7, 3.0), (30, 0.8), (3, 5.0), (1, 1.0), (20, 1.5)]:
    xs = test_signal(n)
    gcases.append({"n": n, "sigma": sigma,
                   "out": ndimage.gaussian_filter1d(xs, sigma, truncate=4.0, mode="reflect").tolist()})
dump("gaussian_filter1d.json", {"scipy": scipy.__version__, "cases": gcases})

# ---------------------------------------------------------------- percentile, median, interp
rng = np.random.default_rng(1234)
pcases = []
for n in [1, 2, 5, 10, 17]:
    xs = np.round(rng.normal(size=n) * 10, 3)
    qs = [0.0, 5.0, 10.0, 25.0, 33.3, 50.0, 75.0, 90.0, 95.0, 99.9, 100.0]
    pcases.append({"x": xs.tolist(), "q": qs, "percentile": [float(np.percentile(xs, q)) for q in qs],
                   "median": float(np.median(xs))})
xp = [0.0, 1.0, 1.0, 2.5, 4.0]
fp = [1.0, 3.0, 5.0, -1.0, 2.0]
xq = [-1.0, 0.0, 0.5, 1.0, 1.5, 2.5, 3.9999, 4.0, 7.0]
dump("percentile_interp.json", {
    "numpy": np.__version__, "percentile_cases": pcases,
    "interp": {"xp": xp, "fp": fp, "x": xq, "out": np.interp(xq, xp, fp).tolist()}})


# ---------------------------------------------------------------- L-BFGS-B
def rosen(xv):
    xv = np.asarray(xv)
    f = np.sum(100.0 * (xv[1:] - xv[:-1] ** 2) ** 2 + (1 - xv[:-1]) ** 2)
    g = np.zeros_like(xv)
    g[:-1] += -400.0 * xv[:-1] * (xv[1:] - xv[:-1] ** 2) - 2 * (1 - xv[:-1])
    g[1:] += 200.0 * (xv[1:] - xv[:-1] ** 2)
    return f, g


QUAD_A = np.array([[4.0, 1.0, 0.0], [1.0, 3.0, 0.5], [0.0, 0.5, 2.0]])
QUAD_B = np.array([1.0, -2.0, 3.0])


def quad(xv):
    return 0.5 * xv @ QUAD_A @ xv - QUAD_B @ xv, QUAD_A @ xv - QUAD_B


def bounds_json(bounds):
    if bounds is None:
        return None
    return [[None if lo is None else lo, None if hi is None else hi] for lo, hi in bounds]


lcases = []
for name, fun, x0, bounds, opts in [
    ("rosen4_free", rosen, [-1.2, 1.0, 0.5, 2.0], None, dict(ftol=1e-12, gtol=1e-10, maxiter=200)),
    ("rosen4_maxiter5", rosen, [-1.2, 1.0, 0.5, 2.0], None, dict(ftol=1e-12, gtol=1e-10, maxiter=5)),
    ("rosen2_bounded", rosen, [-1.2, 1.0], [(-2.0, 0.5), (-1.0, 2.0)], dict(ftol=1e-12, gtol=1e-10, maxiter=200)),
    ("rosen5_mixed_bounds", rosen, [0.0, 0.0, 3.0, 3.0, 3.0],
     [(None, 0.8), (0.2, None), (-1.0, 1.5), (None, None), (0.5, 2.0)], dict(ftol=1e-12, gtol=1e-10, maxiter=200)),
    ("rosen2_defaults", rosen, [-1.2, 1.0], None, {}),
    ("quad3_bounded", quad, [2.0, 2.0, 2.0], [(0.0, 1.0), (0.0, 1.0), (0.0, 1.0)], dict(ftol=1e-12, gtol=1e-10, maxiter=200)),
    ("quad3_start_outside", quad, [5.0, -3.0, 0.0], [(-0.1, 0.1), (-0.5, 0.5), (0.0, 10.0)], dict(ftol=1e-12, gtol=1e-10, maxiter=200)),
]:
    r = optimize.minimize(fun, np.array(x0, dtype=float), jac=True, method="L-BFGS-B", bounds=bounds,
                          options=opts)
    lcases.append({"name": name, "problem": name.split("_")[0][:-1] if name.startswith("rosen") else "quad",
                   "x0": x0, "bounds": bounds_json(bounds), "options": opts,
                   "x": r.x.tolist(), "fun": float(r.fun), "nit": int(r.nit), "nfev": int(r.nfev),
                   "status": int(r.status), "success": bool(r.success)})
dump("lbfgsb.json", {"scipy": scipy.__version__, "cases": lcases})


# ---------------------------------------------------------------- onset strength and onsets
def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    lin = f / (200.0 / 3)
    return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-300) / 1000.0) / (np.log(6.4) / 27.0), lin)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m >= 15.0, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), (200.0 / 3) * m)


def mel_bank(sr, n_fft, n_mels):
    freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    edges = mel_to_hz(np.linspace(0.0, float(hz_to_mel(sr / 2.0)), n_mels + 2))
    w = np.zeros((n_mels, freqs.size))
    for i in range(n_mels):
        lo, mid, hi = edges[i], edges[i + 1], edges[i + 2]
        w[i] = np.maximum(0.0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))
        w[i] *= 2.0 / (hi - lo)
    return w


def onset_envelope(y, sr, hop, n_fft=2048, n_mels=128, lag=1, top_db=80.0):
    y = np.asarray(y, dtype=np.float64)
    n_frames = 1 + len(y) // hop
    ypad = np.concatenate([np.zeros(n_fft // 2), y, np.zeros(n_fft // 2)])
    win = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)
    frames = np.stack([ypad[t * hop:t * hop + n_fft] * win for t in range(n_frames)], axis=1)
    power = np.abs(np.fft.rfft(frames, axis=0)) ** 2
    mel = mel_bank(sr, n_fft, n_mels) @ power
    db = 10.0 * np.log10(np.maximum(mel, 1e-10))
    db = np.maximum(db, db.max() - top_db)
    flux = np.maximum(0.0, db[:, lag:] - db[:, :-lag]).mean(axis=0)
    pad = lag + n_fft // (2 * hop)
    return np.concatenate([np.zeros(pad), flux])[:n_frames]


def peak_pick(x, pre_max, post_max, pre_avg, post_avg, delta, wait):
    peaks = []
    n = len(x)
    i = 1
    if x[0] >= x[:min(post_max, n)].max() and x[0] >= x[:min(post_avg, n)].mean() + delta:
        peaks.append(0)
        i = wait + 1
    while i < n:
        if x[i] == x[max(0, i - pre_max):min(n, i + post_max)].max() and \
                x[i] >= x[max(0, i - pre_avg):min(n, i + post_avg)].mean() + delta:
            peaks.append(i)
            i += wait + 1
        else:
            i += 1
    return peaks


def backtrack(events, energy):
    minima = [0] + [i for i in range(1, len(energy) - 1)
                    if energy[i] <= energy[i - 1] and energy[i] < energy[i + 1]]
    return [max(m for m in minima if m <= e) for e in events]


def bursts(sr, duration_s, onsets):
    """Decaying tone bursts: (time_s, freq_hz, amplitude, decay_s). Same formula in C++."""
    t = np.arange(int(round(duration_s * sr))) / sr
    y = np.zeros_like(t)
    for t0, f, a, tau in onsets:
        m = t >= t0
        dt = t[m] - t0
        y[m] += a * np.exp(-dt / tau) * np.sin(2 * np.pi * f * dt)
    return y.astype(np.float32)


ONSET_CASES = [
    {"name": "tones_22050_hop512", "sr": 22050, "hop": 512, "duration_s": 2.0,
     "bursts": [[0.25, 220.0, 0.8, 0.08], [0.7, 880.0, 0.5, 0.05], [1.1, 110.0, 0.9, 0.2],
                [1.6, 3000.0, 0.3, 0.03]]},
    {"name": "tones_44100_hop256", "sr": 44100, "hop": 256, "duration_s": 1.5,
     "bursts": [[0.1, 60.0, 0.9, 0.1], [0.45, 200.0, 0.6, 0.05], [0.8, 1500.0, 0.4, 0.04],
                [1.2, 90.0, 0.7, 0.15]]},
    # Hops of the full-mix activity: 20 ms at 48 kHz (odd, above n_fft / 2, one leading zero),
    # 10 ms at 44.1 kHz (odd), and one above n_fft (frames with gaps between them).
    {"name": "tones_48000_hop2229", "sr": 48000, "hop": 2229, "duration_s": 3.0,
     "bursts": [[0.3, 220.0, 0.8, 0.1], [0.9, 660.0, 0.5, 0.08], [1.7, 110.0, 0.9, 0.2],
                [2.4, 2500.0, 0.4, 0.05]]},
    {"name": "tones_44100_hop441", "sr": 44100, "hop": 441, "duration_s": 1.5,
     "bursts": [[0.2, 330.0, 0.8, 0.06], [0.6, 1200.0, 0.5, 0.05], [1.0, 80.0, 0.9, 0.1]]},
    {"name": "tones_22050_hop4096", "sr": 22050, "hop": 4096, "duration_s": 6.0,
     "bursts": [[0.5, 440.0, 0.8, 0.3], [2.2, 150.0, 0.7, 0.4], [4.0, 900.0, 0.6, 0.3]]},
]
ocases = []
for c in ONSET_CASES:
    y = bursts(c["sr"], c["duration_s"], c["bursts"])
    env = onset_envelope(y, c["sr"], c["hop"])
    norm = env - env.min()
    norm = norm / (norm.max() + np.finfo(np.float32).tiny)
    pre_max = int(0.03 * c["sr"] // c["hop"])
    post_max = int(0.0 * c["sr"] // c["hop"]) + 1
    pre_avg = int(0.10 * c["sr"] // c["hop"])
    post_avg = int(0.10 * c["sr"] // c["hop"]) + 1
    peaks = peak_pick(norm, pre_max, post_max, pre_avg, post_avg, 0.07, pre_max)
    c = dict(c)
    c.update({"envelope": [float("%.7g" % v) for v in env], "peaks": peaks,
              "backtracked": backtrack(peaks, norm),
              "peak_params": [pre_max, post_max, pre_avg, post_avg, pre_max]})
    ocases.append(c)


def thumps(sr, duration_s, starts_s):
    """Kick-like 60 Hz thumps with a fast decay. Same formula in C++."""
    n = int(duration_s * sr)
    y = np.zeros(n)
    for t0 in starts_s:
        i = np.arange(int(math.ceil(t0 * sr)), n)
        dt = i / sr - t0
        keep = dt <= 0.4
        y[i[keep]] += 0.9 * np.exp(-dt[keep] / 0.08) * np.sin(2 * np.pi * 60.0 * dt[keep])
    return y.astype(np.float32)


# The kick path: 4th-order low-pass, zero-phase filtering, then the detector at hop 256.
KICK = {"sr": 44100, "duration_s": 2.8, "cutoff_hz": 150.0,
        "starts_s": [0.25, 0.75, 1.125, 1.5, 2.0, 2.375]}
y = thumps(KICK["sr"], KICK["duration_s"], KICK["starts_s"])
yf = signal.sosfiltfilt(signal.butter(4, KICK["cutoff_hz"], "lowpass", output="sos", fs=KICK["sr"]), y)
env = onset_envelope(yf, KICK["sr"], 256)
norm = env - env.min()
norm = norm / (norm.max() + np.finfo(np.float32).tiny)
peaks = peak_pick(norm, 5, 1, 17, 18, 0.07, 5)
kick = dict(KICK)
kick["backtracked"] = backtrack(peaks, norm)
dump("onset_strength.json", {"numpy": np.__version__, "cases": ocases, "kick_path": kick})
