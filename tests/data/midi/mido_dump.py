"""Reads a Standard MIDI File with mido (Debian's python3-mido) and prints it as JSON.

Used by the tests as an independent reader of the files our writer makes:
  {"type", "ticks_per_beat",
   "tracks": [[{"tick": absolute tick, "type", and the message's fields}, ...], ...],
   "timeline": [{"seconds", "type", "note", "velocity"}, ...]}   (notes of all tracks, in the
   order mido plays them, times through the file's tempo map)
"""
import json
import sys

import mido

FIELDS = ("channel", "note", "velocity", "tempo", "numerator", "denominator", "name")


def main(path):
    mf = mido.MidiFile(path)
    out = {"type": mf.type, "ticks_per_beat": mf.ticks_per_beat, "tracks": [], "timeline": []}
    for track in mf.tracks:
        tick = 0
        events = []
        for msg in track:
            tick += msg.time
            event = {"tick": tick, "type": msg.type}
            for field in FIELDS:
                if hasattr(msg, field):
                    event[field] = getattr(msg, field)
            events.append(event)
        out["tracks"].append(events)
    seconds = 0.0
    for msg in mf:
        seconds += msg.time
        if msg.type in ("note_on", "note_off"):
            out["timeline"].append({"seconds": seconds, "type": msg.type, "note": msg.note,
                                    "velocity": msg.velocity})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
