#!/usr/bin/python3
"""An independent log-mel of 24000-sample windows with numpy, in 64-bit arithmetic: periodic Hann
window, 512-point FFT every 160 samples without padding, power spectrum, 40 slaney-normalised filters on
slaney's mel scale from 80 Hz to 7600 Hz, natural log above 1e-10. Band-major [40][147] output.

Usage: logmel_reference.py IN.f32 OUT.f32           (any number of windows, one after another)
       logmel_reference.py --bench IN.f32 ROUNDS    (prints the seconds of one window's features)
"""
import sys
import time

import numpy as np

RATE, N_FFT, HOP, BANDS, WINDOW = 16000, 512, 160, 40, 24000


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    linear = f / (200.0 / 3.0)
    log = 15.0 + np.log(np.maximum(f, 1e-12) / 1000.0) / (np.log(6.4) / 27.0)
    return np.where(f >= 1000.0, log, linear)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    linear = m * (200.0 / 3.0)
    log = 1000.0 * np.exp((m - 15.0) * (np.log(6.4) / 27.0))
    return np.where(m >= 15.0, log, linear)


def filters():
    edges = mel_to_hz(np.linspace(hz_to_mel(80.0), hz_to_mel(7600.0), BANDS + 2))
    freqs = np.arange(N_FFT // 2 + 1) * RATE / N_FFT
    weights = np.zeros((BANDS, freqs.size))
    for b in range(BANDS):
        lo, mid, hi = edges[b], edges[b + 1], edges[b + 2]
        rising = (freqs - lo) / (mid - lo)
        falling = (hi - freqs) / (hi - mid)
        weights[b] = np.maximum(0.0, np.minimum(rising, falling)) * (2.0 / (hi - lo))
    return weights


HANN = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(N_FFT) / N_FFT)
FILTERS = filters()
FRAMES = 1 + (WINDOW - N_FFT) // HOP
INDEX = np.arange(FRAMES)[:, None] * HOP + np.arange(N_FFT)[None, :]


def logmel(window):
    frames = window.astype(np.float64)[INDEX] * HANN
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
    energy = power @ FILTERS.T  # [frames][bands]
    return np.log(np.maximum(energy, 1e-10)).T  # [bands][frames]


def main():
    if sys.argv[1] == "--bench":
        window = np.fromfile(sys.argv[2], dtype=np.float32)[:WINDOW]
        rounds = int(sys.argv[3])
        logmel(window)
        start = time.perf_counter()
        for _ in range(rounds):
            logmel(window)
        print((time.perf_counter() - start) / rounds)
        return
    samples = np.fromfile(sys.argv[1], dtype=np.float32).reshape(-1, WINDOW)
    out = np.concatenate([logmel(w).astype(np.float32).ravel() for w in samples])
    out.tofile(sys.argv[2])


if __name__ == "__main__":
    main()
