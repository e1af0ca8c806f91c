#!/usr/bin/env python3
"""The Windows engine as a program of the host starts it: under Wine, from a
Linux process, with a pipe of the host on its standard output and the host's
signals. What a Windows process under Wine cannot set up for another (a host
pipe whose reader goes away, SIGINT in the first milliseconds, a folder path
longer than Windows' old limit, a full volume) is done here.

    host_test.py ENGINE FFMPEG EMULATOR...

ENGINE and FFMPEG are the host's paths of ravik.exe and ffmpeg.exe; the
EMULATOR words start a Windows program (env WINEPREFIX=... wine64).
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ENGINE, FFMPEG, EMULATOR = sys.argv[1], sys.argv[2], sys.argv[3:]


def windows_path(path):
    """The host path as Wine's drive Z: names it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def make_media(path, inputs, options):
    subprocess.run(EMULATOR + [FFMPEG, "-v", "error", "-y"] + inputs + options + [windows_path(path)],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True, timeout=300)
    return path


def make_clip(path, size, seconds):
    """An H.264 test picture with a tone, `seconds` long."""
    return make_media(path, ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30:duration={seconds}", "-f", "lavfi",
                             "-i", f"sine=duration={seconds}"], ["-shortest", "-c:v", "libx264", "-preset", "ultrafast"])


def write_request(folder, request):
    path = os.path.join(folder, "job.json")
    with open(path, "w") as f:
        json.dump(request, f)
    return path


def start_engine(request_path):
    return subprocess.Popen(EMULATOR + [ENGINE, "--request", windows_path(request_path)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def finish(engine, seconds):
    """Standard output and status; an engine that hangs is ended, and fails."""
    try:
        out, _ = engine.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        engine.kill()
        out, _ = engine.communicate()
        raise AssertionError(f"the engine still ran after {seconds} s: {out[-300:]!r}")
    return out


def events(text):
    return [json.loads(line) for line in text.decode().splitlines() if line.strip()]


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ravik-host-")
        self.addCleanup(shutil.rmtree, self.dir, True)


class ReaderGone(Scratch):
    # A caller that goes away (its end of the host pipe closed) cancels the
    # job: exit status 1, no result folder and no work folder, as on Linux.
    def test_a_reader_that_goes_away_cancels_the_job(self):
        slow = make_clip(os.path.join(self.dir, "long.mkv"), "640x360", 40)
        # Sound alone is encoded quickly: the sound source is long.
        sound = make_media(os.path.join(self.dir, "long.flac"), ["-f", "lavfi", "-i", "sine=duration=1200"], [])
        for source, fmt in ((slow, "webm"), (sound, "mp3")):
            with self.subTest(format=fmt):
                request = write_request(self.dir, {"files": [windows_path(source)], "format": fmt})
                before = sorted(os.listdir(self.dir))
                engine = start_engine(request)
                for line in engine.stdout:
                    event = json.loads(line)
                    if event["type"] == "progress" and event["fraction"] is not None:
                        break
                engine.stdout.close()
                try:
                    status = engine.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    engine.kill()
                    status = engine.wait()
                    self.fail(f"{fmt}: the job ran on with nobody reading")
                self.assertEqual(status, 1)
                self.assertEqual(sorted(os.listdir(self.dir)), before)


class EarlyInterrupt(Scratch):
    # An interruption however early never reads as success: no result, no
    # status 0 (Wine's default handler ended the engine with 0 when the
    # interruption came before main()).
    def test_an_interruption_at_the_start_never_ends_with_status_0(self):
        clip = make_clip(os.path.join(self.dir, "clip.mp4"), "160x120", 1)
        request = write_request(self.dir, {"files": [windows_path(clip)], "format": "mp3"})
        before = sorted(os.listdir(self.dir))
        for delay in (0.005, 0.01, 0.02, 0.03, 0.05, 0.08, 0.12):
            with self.subTest(delay=delay):
                engine = start_engine(request)
                time.sleep(delay)
                engine.send_signal(signal.SIGINT)
                out = finish(engine, 60)
                self.assertNotEqual(engine.returncode, 0, out)
                self.assertFalse([e for e in events(out) if e["type"] in ("saved", "done")], out)
                if engine.returncode == 1:
                    self.assertEqual(events(out)[-1], {"type": "error", "message": "Cancelled"})
                self.assertEqual(sorted(os.listdir(self.dir)), before)


class FullDisk(Scratch):
    # A volume of 600 kB: the first step that writes more fails, and says so
    # as on Linux: "No space left on device" where FFmpeg's C runtime said
    # "Invalid argument", and the system's words without their CR LF.
    def test_a_full_disk_is_told_in_plain_words(self):
        full = os.path.join(self.dir, "full")
        os.mkdir(full)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=600k", "tmpfs", full], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest(f"a small volume needs a tmpfs mount: {mounted.stderr.decode().strip()}")
        self.addCleanup(subprocess.run, ["umount", full])
        clip = make_clip(os.path.join(self.dir, "clip.mp4"), "640x480", 6)
        # Fits once (the cleanup's input, 384 kB), not twice (its output).
        noisy = make_media(os.path.join(self.dir, "noisy.wav"),
                           ["-f", "lavfi", "-i", "anoisesrc=color=white:amplitude=0.3:duration=4:sample_rate=48000"],
                           ["-ac", "1"])
        cases = [
            ({"files": [windows_path(clip)], "format": "mp4"}, "Could not process this file; it may be damaged. "
             "FFmpeg said: ", ": No space left on device"),
            ({"files": [windows_path(noisy)], "format": "wav", "action": "denoise"},
             "Could not write " + windows_path(full) + "\\.ravik-", "\\work\\clean.wav: System error : "),
        ]
        for request, begins, holds in cases:
            with self.subTest(request=request):
                engine = start_engine(write_request(self.dir, dict(request, directory=windows_path(full))))
                out = finish(engine, 120)
                self.assertEqual(engine.returncode, 1, out)
                message = events(out)[-1]["message"]
                self.assertTrue(message.startswith(begins), message)
                self.assertIn(holds, message)
                self.assertEqual(message, message.rstrip(), "the message ends in white space")
                self.assertEqual(os.listdir(full), [])


class LongPaths(Scratch):
    # An output folder of over 300 characters, whose work folder is past
    # MAX_PATH: each job publishes its result there, as a shorter one would,
    # and leaves no work folder behind.
    def test_jobs_publish_into_an_output_folder_past_max_path(self):
        clip = make_clip(os.path.join(self.dir, "clip.mp4"), "160x120", 1)
        output = os.path.join(self.dir, *(c * 100 for c in "abc"))
        os.makedirs(output)
        self.assertGreater(len(windows_path(output)), 300)
        cases = [
            ({"format": "mp3"}, "clip - convert", ["result.mp3"]),
            ({"format": "mp4", "action": "compress"}, "clip - compress", ["result.mp4"]),
            ({"format": "mp4", "action": "edit", "start": 0.2, "end": 0.8}, "clip - edit", ["result.mp4"]),
            ({"format": "wav", "preview": True}, "clip - preview", ["result.wav"]),
            ({"format": "mp3"}, "clip - convert 2", ["result.mp3"]),
            # FFmpeg runs in the work folder, which is past MAX_PATH.
            ({"format": "mp4", "action": "edit", "mode": "merge", "files": [windows_path(clip)] * 2}, "clip - edit 2",
             ["result.mp4"]),
        ]
        for extra, folder, names in cases:
            with self.subTest(request=extra):
                request = dict({"files": [windows_path(clip)]}, **extra, directory=windows_path(output))
                engine = start_engine(write_request(self.dir, request))
                out = finish(engine, 120)
                self.assertEqual(engine.returncode, 0, out)
                expected = [windows_path(os.path.join(output, folder, n)) for n in names]
                self.assertEqual(events(out)[-1], {"type": "done", "outputs": expected})
                self.assertEqual(sorted(os.listdir(os.path.join(output, folder))), names)
                for name in names:
                    self.assertGreater(os.path.getsize(os.path.join(output, folder, name)), 0)
                self.assertFalse([n for n in os.listdir(output) if n.startswith(".ravik-")])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
