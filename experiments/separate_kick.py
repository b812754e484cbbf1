#!/usr/bin/env python3
"""Splits every drums stem of a song into kick, snare, cymbals and toms.

    python -u separate_kick.py SONG_DIR [--force_cpu]

For each "drums.wav" below SONG_DIR/Stems, writes "drum_components/{kick,snare,cymbals,toms}.wav"
beside it; a run is complete when "kick.wav" is there. One progress bar per stem ("NN%|...").

With a drum-separation model installed (Demucs in this interpreter and the model file named by
QUENFOLD_DRUMSEP_MODEL), the model separates. Otherwise a fallback written with numpy, scipy and
soundfile splits the stem's spectrogram into frequency bands, and says so: kick below 150 Hz,
toms 150-350 Hz, snare 350-5000 Hz, cymbals above 5000 Hz. The four components add up to the
drums stem.
"""
import argparse
import os
import subprocess
import sys

COMPONENTS = ("kick", "snare", "cymbals", "toms")
BANDS = {"kick": (0.0, 150.0), "toms": (150.0, 350.0), "snare": (350.0, 5000.0),
         "cymbals": (5000.0, float("inf"))}


def bar(pct, width=30):
    filled = int(width * pct / 100)
    return f"\r{pct:3d}%|{'#' * filled}{' ' * (width - filled)}|"


def drum_stems(song_dir):
    found = []
    for root, dirs, files in os.walk(os.path.join(song_dir, "Stems")):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        if "drums.wav" in files:
            found.append(os.path.join(root, "drums.wav"))
    return sorted(found)


def model_file():
    path = os.environ.get("QUENFOLD_DRUMSEP_MODEL", "")
    if not path or not os.path.isfile(path):
        return None
    try:
        import demucs  # noqa: F401
    except ImportError:
        return None
    return path


def run_model(model, stem, out_dir, force_cpu):
    cmd = [sys.executable, "-m", "demucs.separate", "--repo", os.path.dirname(model), "-n",
           os.path.splitext(os.path.basename(model))[0], "-o", out_dir]
    if force_cpu:
        cmd += ["-d", "cpu"]
    return subprocess.run(cmd + [stem]).returncode


def split_bands(stem, out_dir):
    import numpy as np
    import soundfile as sf
    from scipy import signal

    audio, rate = sf.read(stem, dtype="float32", always_2d=True)
    n_fft, hop = 2048, 512
    freqs = np.fft.rfftfreq(n_fft, 1.0 / rate)
    outputs = {name: np.zeros_like(audio) for name in COMPONENTS}
    steps = audio.shape[1] * (1 + len(COMPONENTS))
    done = 0
    sys.stdout.write(bar(0))
    sys.stdout.flush()
    for c in range(audio.shape[1]):
        _, _, z = signal.stft(audio[:, c], fs=rate, nperseg=n_fft, noverlap=n_fft - hop,
                              boundary="even", padded=True)
        done += 1
        sys.stdout.write(bar(done * 100 // steps))
        sys.stdout.flush()
        for name in COMPONENTS:
            low, high = BANDS[name]
            mask = ((freqs >= low) & (freqs < high)).astype(np.float32)[:, None]
            _, y = signal.istft(z * mask, fs=rate, nperseg=n_fft, noverlap=n_fft - hop,
                                boundary=True)
            n = min(len(y), audio.shape[0])
            outputs[name][:n, c] = y[:n]
            done += 1
            sys.stdout.write(bar(done * 100 // steps))
            sys.stdout.flush()
    os.makedirs(out_dir, exist_ok=True)
    # kick.wav last: its presence marks a complete run.
    for name in ("snare", "cymbals", "toms", "kick"):
        sf.write(os.path.join(out_dir, name + ".wav"), outputs[name], rate, subtype="PCM_16")
    sys.stdout.write("\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("song_dir")
    parser.add_argument("--force_cpu", action="store_true")
    args = parser.parse_args()
    stems = drum_stems(args.song_dir)
    if not stems:
        print(f"[separate_kick] no hay drums.wav bajo {args.song_dir}/Stems", flush=True)
        return 2
    model = model_file()
    if model is None:
        print("[separate_kick] sin modelo de separación de batería: separación de respaldo "
              "por bandas de frecuencia (numpy/scipy), de menor calidad", flush=True)
    for stem in stems:
        out_dir = os.path.join(os.path.dirname(stem), "drum_components")
        print(f"[separate_kick] {stem}", flush=True)
        if model is not None:
            rc = run_model(model, stem, out_dir, args.force_cpu)
            if rc != 0:
                return rc
        else:
            split_bands(stem, out_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
