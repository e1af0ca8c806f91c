"""Checks the release tests of both systems share: the machine-readable
copyright file and the loudness of a sound."""
import re
import wave


def copyright_paragraphs(text):
    """(Files patterns, License field) for every paragraph of a machine-readable
    copyright file that has a License field; None for a stand-alone licence."""
    found = []
    for paragraph in re.split(r"\n\s*\n", text):
        files = re.search(r"^Files:(.*(?:\n .*)*)", paragraph, re.M)
        licence = re.search(r"^License: (.*(?:\n .*)*)", paragraph, re.M)
        if licence:
            found.append((files.group(1).split() if files else None, licence.group(1)))
    return found


def field_text(body):
    """The text below a field's first line: one leading space off each line,
    " ." as an empty line."""
    lines = body.split("\n")[1:]
    return "\n".join("" if line == " ." else line[1:] for line in lines)


def rms(path, start_fraction):
    with wave.open(str(path)) as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
        frames = w.readframes(w.getnframes())
    samples = memoryview(frames).cast("h")
    tail = samples[int(len(samples) * start_fraction):]
    return (sum(s * s for s in tail) / max(1, len(tail))) ** 0.5
