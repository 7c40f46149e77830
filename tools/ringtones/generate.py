#!/usr/bin/env python3
"""Makes the two ringtones of the calls (assets/ringtones/) from plain tones.

incoming.mp3: a two-note chime (659 and 880 Hz, soft attack and decay) twice, then silence; 4 s.
outgoing_ringing.mp3: the ringback heard while calling: 425 Hz for 1 s, then 3 s of silence.
Both loop seamlessly. Needs `lame` (Debian package "lame") to encode; the results are committed,
the build does not run this.
Usage: tools/ringtones/generate.py
"""

import math
import struct
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

RATE = 22050
OUT = Path(__file__).resolve().parent.parent.parent / "assets" / "ringtones"


def envelope(t, length, attack=0.01, release=0.08):
    if t < attack:
        return t / attack
    if t > length - release:
        return max(0.0, (length - t) / release)
    return 1.0


def tone(frequencies, seconds, volume=0.35, decay=0.0):
    count = int(seconds * RATE)
    samples = []
    for i in range(count):
        t = i / RATE
        value = sum(math.sin(2 * math.pi * f * t) for f in frequencies) / len(frequencies)
        fade = math.exp(-decay * t) if decay else 1.0
        samples.append(value * volume * fade * envelope(t, seconds))
    return samples


def silence(seconds):
    return [0.0] * int(seconds * RATE)


def incoming():
    note = lambda f: tone([f, 2 * f], 0.4, volume=0.4, decay=4.0)
    return note(659.25) + note(880.0) + silence(0.2) + note(659.25) + note(880.0) + silence(2.6)


def outgoing():
    return tone([425.0], 1.0, volume=0.3) + silence(3.0)


def write_mp3(name, samples):
    with tempfile.TemporaryDirectory() as tmp:
        wav = Path(tmp) / "tone.wav"
        with wave.open(str(wav), "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(RATE)
            out.writeframes(b"".join(struct.pack("<h", int(max(-1.0, min(1.0, s)) * 32767)) for s in samples))
        target = OUT / name
        subprocess.run(["lame", "--quiet", "-m", "m", "-b", "48", "--noreplaygain", "--tt", name, str(wav), str(target)], check=True)
        print(f"{target}: {target.stat().st_size} bytes")


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    write_mp3("incoming.mp3", incoming())
    write_mp3("outgoing_ringing.mp3", outgoing())
    return 0


if __name__ == "__main__":
    sys.exit(main())
