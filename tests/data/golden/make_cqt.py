#!/usr/bin/python3
"""Golden vectors for the constant-Q transform, chroma and tuning estimate (cqt.json).

A plain numpy/scipy re-implementation of the definitions, independent of the C++ code: dense
complex filters and numpy's complex FFT, a dense basis product, numpy's median and histogram.
Halving the rate goes through libsoxr (high-quality recipe, float32 in and out) via ctypes, the
resampler the C++ side uses. Run with the Debian interpreter: /usr/bin/python3 make_cqt.py.
"""
import ctypes
import json
import math
import os

import numpy as np
from scipy import signal as sps

HERE = os.path.dirname(os.path.abspath(__file__))
C1 = 440.0 * 2.0 ** ((24 - 69) / 12)
HANN_BANDWIDTH = 1.50018310546875

# ------------------------------------------------------------------------------- libsoxr


class IoSpec(ctypes.Structure):
    _fields_ = [("itype", ctypes.c_int), ("otype", ctypes.c_int), ("scale", ctypes.c_double),
                ("e", ctypes.c_void_p), ("flags", ctypes.c_ulong)]


class QualitySpec(ctypes.Structure):
    _fields_ = [("precision", ctypes.c_double), ("phase_response", ctypes.c_double),
                ("passband_end", ctypes.c_double), ("stopband_begin", ctypes.c_double),
                ("e", ctypes.c_void_p), ("flags", ctypes.c_ulong)]


SOXR = ctypes.CDLL("libsoxr.so.0")
SOXR.soxr_io_spec.restype = IoSpec
SOXR.soxr_io_spec.argtypes = [ctypes.c_int, ctypes.c_int]
SOXR.soxr_quality_spec.restype = QualitySpec
SOXR.soxr_quality_spec.argtypes = [ctypes.c_ulong, ctypes.c_ulong]
SOXR.soxr_oneshot.restype = ctypes.c_char_p
SOXR.soxr_oneshot.argtypes = [
    ctypes.c_double, ctypes.c_double, ctypes.c_uint, ctypes.c_void_p, ctypes.c_size_t,
    ctypes.POINTER(ctypes.c_size_t), ctypes.c_void_p, ctypes.c_size_t,
    ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(IoSpec), ctypes.POINTER(QualitySpec),
    ctypes.c_void_p]


def soxr_resample(x, rate_in, rate_out):
    x = np.ascontiguousarray(x, dtype=np.float32)
    n_out = int(math.ceil(len(x) * rate_out / rate_in))
    out = np.zeros(n_out, dtype=np.float32)
    io = SOXR.soxr_io_spec(0, 0)
    q = SOXR.soxr_quality_spec(4, 0)  # SOXR_HQ
    done_in, done_out = ctypes.c_size_t(0), ctypes.c_size_t(0)
    err = SOXR.soxr_oneshot(rate_in, rate_out, 1, x.ctypes.data, len(x), ctypes.byref(done_in),
                            out.ctypes.data, n_out, ctypes.byref(done_out), ctypes.byref(io),
                            ctypes.byref(q), None)
    assert err is None, err
    return out


def downsample(y, factor):
    """Rate / factor, length ceil(n / factor), gain sqrt(factor) (energy kept per sample)."""
    return (soxr_resample(y, factor, 1) / np.float32(math.sqrt(1.0 / factor))).astype(np.float32)


# ------------------------------------------------------------------------------- signals


def lcg_noise(n):
    """Uniform noise in [-0.5, 0.5) from a 31-bit LCG (the same generator in the C++ test)."""
    out = np.empty(n)
    s = 12345
    for i in range(n):
        s = (1103515245 * s + 12345) % 2147483648
        out[i] = s / 2147483648.0 - 0.5
    return out


# (MIDI pitch, cents, amplitude, decay time constant s, phase)
TONES = [(57, 0.0, 0.5, 1.5, 0.0), (61, 0.0, 0.3, 1.2, 0.4), (64, 0.0, 0.3, 2.0, 1.0),
         (74, 30.0, 0.2, 0.8, 2.0), (38, 0.0, 0.4, 3.0, 0.5)]


def test_signal(sr, seconds):
    n = int(sr * seconds)
    t = np.arange(n) / sr
    y = 0.02 * lcg_noise(n)
    for pitch, cents, amp, tau, phase in TONES:
        f = 440.0 * 2.0 ** ((pitch + cents / 100.0 - 69) / 12)
        y = y + amp * np.exp(-t / tau) * np.sin(2 * math.pi * f * t + phase)
    return y.astype(np.float32)


# ------------------------------------------------------------------------------- tuning


def estimate_tuning(y, sr, bpo=36):
    n_fft, hop = 2048, 512
    window = sps.get_window("hann", n_fft, fftbins=True)
    yp = np.pad(y.astype(np.float64), n_fft // 2)
    frames = 1 + len(y) // hop
    idx = np.arange(n_fft)[:, None] + hop * np.arange(frames)[None, :]
    S = np.abs(np.fft.rfft(window[:, None] * yp[idx], axis=0)).astype(np.float32)
    freqs = np.arange(n_fft // 2 + 1) * (sr / 2) / (n_fft // 2)
    keep = S * (S > np.float32(0.1) * S.max(axis=0, keepdims=True))
    pad = np.pad(keep, [(1, 1), (0, 0)], mode="edge")
    peak = (keep > pad[:-2]) & (keep >= pad[2:])
    peak &= ((freqs >= 150.0) & (freqs < 4000.0))[:, None]
    a = np.zeros_like(S)
    b = np.zeros_like(S)
    a[1:-1] = S[2:] + S[:-2] - 2 * S[1:-1]
    b[1:-1] = (S[2:] - S[:-2]) / 2
    with np.errstate(divide="ignore", invalid="ignore"):
        shift = np.where(np.abs(b) >= np.abs(a), np.float32(0), -b / a).astype(np.float32)
    grad = np.gradient(S, axis=0)
    k, t = np.nonzero(peak)
    pitch = ((k + shift[k, t]) * float(sr) / n_fft).astype(np.float32)
    mag = (S + np.float32(0.5) * grad * shift)[k, t]
    if len(pitch) == 0:
        return 0.0
    chosen = pitch[mag >= np.median(mag)]
    r = np.mod(bpo * np.log2(chosen / np.float32(27.5)), 1.0)
    r[r >= 0.5] -= 1.0
    counts, edges = np.histogram(r, np.linspace(-0.5, 0.5, 101))
    return float(edges[np.argmax(counts)])


# ------------------------------------------------------------------------------- CQT


def cqt_magnitude(y, sr, hop, tuning, n_bins=252, bpo=36):
    fmin = C1 * 2.0 ** (tuning / bpo)
    freqs = np.array([2.0 ** (k // bpo) * 2.0 ** ((k % bpo) / bpo) * fmin for k in range(n_bins)])
    logf = np.log2(freqs)
    per_oct = np.empty(n_bins)
    per_oct[0] = 1 / (logf[1] - logf[0])
    per_oct[-1] = 1 / (logf[-1] - logf[-2])
    per_oct[1:-1] = 2 / (logf[2:] - logf[:-2])
    alpha = (2.0 ** (2 / per_oct) - 1) / (2.0 ** (2 / per_oct) + 1)
    Q = 1.0 / alpha
    nyquist = sr / 2
    cutoff = np.max(freqs * (1 + 0.5 * HANN_BANDWIDTH / Q))
    assert cutoff <= nyquist
    n_oct = int(math.ceil(n_bins / bpo))
    twos = 0
    h = hop
    while h % 2 == 0:
        h //= 2
        twos += 1
    early = min(max(0, int(math.ceil(math.log2(nyquist / cutoff))) - 2), max(0, twos - n_oct + 1))
    y = y.astype(np.float32)
    if early > 0:
        y = downsample(y, 2 ** early)
        sr = sr / 2 ** early
        hop //= 2 ** early
    base_sr = sr
    responses = []
    my_y, my_sr, my_hop = y, sr, hop
    for i in range(n_oct):
        hi = n_bins - bpo * i
        lo = max(0, hi - bpo)
        f_oct, q_oct = freqs[lo:hi], Q[lo:hi]
        lengths = q_oct * my_sr / f_oct
        padded = int(2 ** math.ceil(math.log2(lengths.max())))
        n_fft = max(padded, int(2 ** (1 + math.ceil(math.log2(my_hop)))))
        basis = np.zeros((hi - lo, padded), dtype=np.complex128)
        for r, (L, f) in enumerate(zip(lengths, f_oct)):
            pos = np.arange(math.floor(-L / 2), math.floor(L / 2))
            h = np.exp(1j * 2 * np.pi * f * pos / my_sr) * sps.get_window("hann", len(pos))
            h /= np.abs(h).sum()
            left = (padded - len(h)) // 2
            basis[r, left:left + len(h)] = h * (L / n_fft)
        fb = np.fft.fft(basis, n=n_fft, axis=1)[:, :n_fft // 2 + 1]
        mags = np.abs(fb)
        for r in range(fb.shape[0]):
            srt = np.sort(mags[r])
            cum = np.cumsum(srt / srt.sum())
            thr = srt[np.argmax(cum >= 0.01)]
            fb[r, mags[r] < thr] = 0
        fb *= math.sqrt(base_sr / my_sr)
        yp = np.pad(my_y.astype(np.float64), n_fft // 2)
        frames = 1 + len(my_y) // my_hop
        idx = np.arange(n_fft)[:, None] + my_hop * np.arange(frames)[None, :]
        X = np.fft.rfft(yp[idx], axis=0)
        responses.append((lo, hi, fb @ X))
        if my_hop % 2 == 0:
            my_y = downsample(my_y, 2)
            my_hop //= 2
            my_sr /= 2
    T = min(r[2].shape[1] for r in responses)
    C = np.zeros((n_bins, T))
    for lo, hi, resp in responses:
        C[lo:hi] = np.abs(resp[:, :T])
    C /= np.sqrt(Q * base_sr / freqs)[:, None]
    return C


def chroma(C, bpo=36):
    fold = np.zeros((12, C.shape[0]))
    for k in range(C.shape[0]):
        fold[((k % bpo) + 1) // 3 % 12, k] = 1.0
    ch = fold @ C
    peak = ch.max(axis=0)
    peak[peak < np.finfo(np.float32).tiny] = 1.0
    return ch / peak


def rounded(a, digits=8):
    return [float(f"{v:.{digits}g}") for v in np.asarray(a).ravel()]


CASES = [  # (sample rate, seconds, hop, keep the CQT)
    (22050, 3.0, 512, True),
    (22050, 3.0, 1024, False),
    (44100, 2.0, 2205, False),
    (44100, 2.0, 1024, False),
]
out = {"numpy": np.__version__, "tones": TONES, "cases": []}
for sr, seconds, hop, keep_cqt in CASES:
    y = test_signal(sr, seconds)
    tuning = estimate_tuning(y, sr)
    C = cqt_magnitude(y, sr, hop, tuning)
    case = {"sr": sr, "seconds": seconds, "hop": hop, "tuning": tuning, "frames": C.shape[1],
            "chroma": rounded(chroma(C))}
    if keep_cqt:
        case["cqt"] = rounded(C)
    out["cases"].append(case)
    print(sr, hop, "tuning", tuning, "frames", C.shape[1])
with open(os.path.join(HERE, "cqt.json"), "w") as f:
    json.dump(out, f, separators=(",", ":"))
    f.write("\n")
