#!/usr/bin/env python3
"""Splits a recording into drums, bass, other and vocals stems.

    python -u demucs_stems.py RECORDING STEMS_DIR

Writes STEMS_DIR/<model>/<recording name>/{drums,bass,other,vocals}.wav and shows four progress
bars ("NN%|...", one per pass), which the backend reads from its terminal.

With Demucs and its fine-tuned model installed in this interpreter, Demucs separates
(model "htdemucs_ft", four sub-models, one bar each). Without them (a fresh machine, no network)
a fallback written with numpy, scipy and soundfile separates instead, and says so on its first
line: a harmonic-percussive split of the spectrogram (median filtering across time and across
frequency, soft masks) gives the drums; the harmonic part is split by frequency bands into bass
(below 250 Hz), vocals (a share of 300-3400 Hz) and other (the rest). The four stems add up to
the recording.
"""
import argparse
import os
import subprocess
import sys

DEMUCS_MODEL = "htdemucs_ft"
FALLBACK_MODEL = "fallback_hpss"
STEMS = ("drums", "bass", "other", "vocals")


def bar(pct, width=30):
    filled = int(width * pct / 100)
    return f"\r{pct:3d}%|{'#' * filled}{' ' * (width - filled)}|"


class Progress:
    """One tqdm-like bar redrawn in place with carriage returns."""

    def __init__(self, total):
        self.total = max(1, total)
        self.done = 0
        self.last = -1
        self.show(0)

    def show(self, pct):
        if pct != self.last:
            self.last = pct
            sys.stdout.write(bar(pct))
            sys.stdout.flush()

    def step(self, n=1):
        self.done += n
        self.show(min(100, self.done * 100 // self.total))

    def close(self):
        self.show(100)
        sys.stdout.write("\n")
        sys.stdout.flush()


def demucs_available():
    try:
        import demucs  # noqa: F401
        import torch
    except ImportError:
        return False
    hub = os.path.join(torch.hub.get_dir(), "checkpoints")
    return os.path.isdir(hub) and any(name.endswith(".th") for name in os.listdir(hub))


def run_demucs(recording, stems_dir):
    cmd = [sys.executable, "-m", "demucs.separate", "-n", DEMUCS_MODEL, "-o", stems_dir, recording]
    return subprocess.run(cmd).returncode


def run_fallback(recording, stems_dir):
    import numpy as np
    import soundfile as sf
    from scipy import ndimage, signal

    print("[demucs_stems] Demucs no está instalado en este intérprete: separación de respaldo "
          "(HPSS y bandas con numpy/scipy), de menor calidad", flush=True)
    audio, rate = sf.read(recording, dtype="float32", always_2d=True)
    channels = audio.shape[1]
    n_fft, hop = 2048, 512
    kernel = 17

    # Pass 1: spectrogram of every channel.
    progress = Progress(channels)
    specs = []
    for c in range(channels):
        _, _, z = signal.stft(audio[:, c], fs=rate, nperseg=n_fft, noverlap=n_fft - hop,
                              boundary="even", padded=True)
        specs.append(z.astype(np.complex64))
        progress.step()
    progress.close()
    mag = np.mean([np.abs(z) for z in specs], axis=0).astype(np.float32)

    # Pass 2: harmonic estimate (median across time), in blocks of bins.
    blocks = np.array_split(np.arange(mag.shape[0]), 16)
    progress = Progress(len(blocks))
    harmonic = np.empty_like(mag)
    for rows in blocks:
        harmonic[rows] = ndimage.median_filter(mag[rows], size=(1, kernel), mode="reflect")
        progress.step()
    progress.close()

    # Pass 3: percussive estimate (median across frequency), in blocks of frames.
    blocks = np.array_split(np.arange(mag.shape[1]), 16)
    progress = Progress(len(blocks))
    percussive = np.empty_like(mag)
    for cols in blocks:
        percussive[:, cols] = ndimage.median_filter(mag[:, cols], size=(kernel, 1), mode="reflect")
        progress.step()
    progress.close()

    # Pass 4: soft masks, band split, inverse transforms, files.
    eps = 1e-10
    p2, h2 = percussive ** 2, harmonic ** 2
    drums_mask = p2 / (p2 + h2 + eps)
    del p2, h2, percussive, harmonic, mag
    freqs = np.fft.rfftfreq(n_fft, 1.0 / rate)[:, None]
    bass_band = (freqs < 250.0).astype(np.float32)
    vocal_band = ((freqs >= 300.0) & (freqs <= 3400.0)).astype(np.float32) * 0.5
    masks = {
        "drums": drums_mask,
        "bass": (1 - drums_mask) * bass_band,
        "vocals": (1 - drums_mask) * vocal_band,
    }
    masks["other"] = 1 - masks["drums"] - masks["bass"] - masks["vocals"]
    name = os.path.splitext(os.path.basename(recording))[0]
    out_dir = os.path.join(stems_dir, FALLBACK_MODEL, name)
    os.makedirs(out_dir, exist_ok=True)
    progress = Progress(len(STEMS) * channels)
    for stem in STEMS:
        out = np.zeros_like(audio)
        for c in range(channels):
            _, y = signal.istft(specs[c] * masks[stem], fs=rate, nperseg=n_fft,
                                noverlap=n_fft - hop, boundary=True)
            n = min(len(y), audio.shape[0])
            out[:n, c] = y[:n]
            progress.step()
        sf.write(os.path.join(out_dir, stem + ".wav"), out, rate, subtype="PCM_16")
    progress.close()
    print(f"[demucs_stems] stems escritos en {out_dir}", flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("recording")
    parser.add_argument("stems_dir")
    args = parser.parse_args()
    if not os.path.isfile(args.recording):
        print(f"[demucs_stems] no existe la grabación: {args.recording}", flush=True)
        return 2
    os.makedirs(args.stems_dir, exist_ok=True)
    if demucs_available():
        return run_demucs(args.recording, args.stems_dir)
    return run_fallback(args.recording, args.stems_dir)


if __name__ == "__main__":
    sys.exit(main())
