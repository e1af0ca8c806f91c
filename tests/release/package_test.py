#!/usr/bin/env python3
"""The release as it ships: scripts/package builds the Debian package and the
portable archive from the build tree; the package is unpacked into a scratch
root with dpkg -x and the archive into a folder whose path has spaces and
non-ASCII characters, and the engine is driven through what they hold, from
another working folder and as a user that is not root.

    package_test.py --source DIR --build DIR --version X.Y.Z --deps PREFIX
                    --fixtures DIR --whisper-model FILE
"""

import argparse
import fnmatch
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
from pathlib import Path
from release_checks import copyright_paragraphs, field_text, rms

ARGS = None
NOBODY = (65534, 65534)
# System libraries the engine loads by name with dlopen when a command needs
# them; dpkg-shlibdeps sees only DT_NEEDED, so Depends must name them itself.
LOADED_BY_NAME = ["libcurl.so.4", "libcrypto.so.3", "libsndfile.so.1"]
# The engine folder's files that are ravik's own, not a bundled part's.
OWN_FILES = ["ravik", "models.json", "copyright", "protocol.md"]


def run(args, **kw):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done


def elf_files(folder):
    found = []
    for path in sorted(folder.rglob("*")):
        if path.is_file() and not path.is_symlink():
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    found.append(path)
    return found


def tree(folder):
    """Every file and link below FOLDER: relative path -> link target or bytes."""
    out = {}
    for path in sorted(folder.rglob("*")):
        rel = path.relative_to(folder).as_posix()
        if path.is_symlink():
            out[rel] = ("link", os.readlink(path))
        elif path.is_file():
            out[rel] = ("file", path.read_bytes())
    return out


def ldd(path):
    """soname -> resolved path (None when not found) for every library that
    loading one ELF file brings in."""
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    text = run(["ldd", path], env=env).stdout
    found = {}
    for line in text.splitlines():
        m = re.match(r"^\s*(\S+) => (.+?)(?: \(0x[0-9a-f]+\))?$", line)
        if m:
            found[m.group(1)] = None if m.group(2) == "not found" else m.group(2)
        elif m := re.match(r"^\s*(/\S+) \(0x[0-9a-f]+\)$", line):
            found[os.path.basename(m.group(1))] = m.group(1)
    return found


def dynamic_section(path):
    return run(["readelf", "-d", path], env={"LC_ALL": "C", "PATH": os.environ["PATH"]}).stdout


def needed(path):
    """The libraries one ELF file names itself (DT_NEEDED)."""
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic_section(path))


def search_paths(path):
    """The RPATH and RUNPATH folders one ELF file carries."""
    found = re.findall(r"\((?:RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\]", dynamic_section(path))
    return [folder for entry in found for folder in entry.split(":")]


def system_library(soname):
    """The path the system's library cache gives SONAME (x86-64)."""
    for line in run(["ldconfig", "-p"]).stdout.splitlines():
        m = re.match(r"^\s*(\S+) \(([^)]*)\) => (\S+)$", line)
        if m and m.group(1) == soname and "x86-64" in m.group(2):
            return m.group(3)
    return None


def owning_package(path):
    owner = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
    if owner.returncode != 0:
        owner = run(["dpkg", "-S", os.path.realpath(path)])
    return owner.stdout.split(":")[0].strip()


def depends_names(field):
    names = set()
    for group in field.split(","):
        for alternative in group.split("|"):
            alternative = alternative.strip()
            if alternative:
                names.add(re.split(r"[\s(:]", alternative, 1)[0])
    return names


def copyright_patterns(text):
    """The Files patterns of a machine-readable copyright file, in order."""
    patterns = []
    for paragraph in re.split(r"\n\s*\n", text):
        m = re.search(r"^Files:(.*(?:\n .*)*)", paragraph, re.M)
        if m:
            patterns.append(m.group(1).split())
    return patterns


class Workspace:
    """A scratch folder that the unprivileged user can reach and one it owns."""

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="ravik-release-"))
        os.chmod(self.root, 0o755)

    def folder(self, name):
        """A folder below the root that everyone can pass through."""
        folder = self.root
        for part in Path(name).parts:
            folder = folder / part
            folder.mkdir(exist_ok=True)
            os.chmod(folder, 0o755)
        return folder

    def user_folder(self, name):
        folder = self.folder(name)
        if os.geteuid() == 0:
            os.chown(folder, *NOBODY)
        return folder

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def as_user(args, home, data, cwd):
    """Runs ARGS as nobody when we are root (else as ourselves), with HOME and
    RAVIK_DATA_DIR of its own and only the system's search path."""
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": str(home), "RAVIK_DATA_DIR": str(data), "LANG": "C.UTF-8"}
    prefix = []
    if os.geteuid() == 0:
        prefix = ["setpriv", f"--reuid={NOBODY[0]}", f"--regid={NOBODY[1]}", "--clear-groups", "--"]
    return subprocess.run(prefix + [str(a) for a in args], env=env, cwd=cwd, capture_output=True, text=True)


def events(stdout):
    return [json.loads(line) for line in stdout.splitlines() if line.strip()]


def make_media(out, *inputs):
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", *inputs, out])
    if os.geteuid() == 0:
        os.chown(out, *NOBODY)
    return out


def make_ready(data, pack_id, entry, files):
    """Makes the shipped manifest's pack PACK_ID ready under the data root
    DATA from local copies of its files."""
    folder = data / "models" / pack_id
    folder.mkdir(parents=True)
    for f in files:
        try:
            os.link(f, folder / f.name)
        except OSError:
            shutil.copyfile(f, folder / f.name)
    (folder / "verified.json").write_text(json.dumps(entry))


def saved_outputs(stream):
    return [Path(p) for e in stream if e["type"] == "saved" for p in e["outputs"]]


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.space = Workspace()
        cls.addClassCleanup(cls.space.remove)
        dist = cls.space.root / "dist"
        run([ARGS.source / "scripts" / "package", "--build", ARGS.build, "--out", dist])
        cls.deb = dist / f"ravik_{ARGS.version}_amd64.deb"
        cls.archive = dist / f"ravik-{ARGS.version}-linux-x86_64.tar.gz"
        cls.unpacked = cls.space.root / "root"
        run(["dpkg", "-x", cls.deb, cls.unpacked])
        os.chmod(cls.unpacked, 0o755)
        cls.folder = cls.unpacked / "usr" / "lib" / "ravik"
        cls.link = cls.unpacked / "usr" / "bin" / "ravik"
        cls.manifest = json.loads((ARGS.source / "models.json").read_text())

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_files_are_named_with_the_project_version(self):
        self.assertEqual(sorted(p.name for p in self.deb.parent.iterdir()), sorted([self.deb.name, self.archive.name]))
        self.assertEqual(self.field("Package"), "ravik")
        self.assertEqual(self.field("Version"), ARGS.version)
        self.assertEqual(self.field("Architecture"), "amd64")

    def test_nothing_bundled_lies_outside_the_engine_folder(self):
        outside = []
        for line in run(["dpkg-deb", "-c", self.deb]).stdout.splitlines():
            path = line.split(None, 5)[5].split(" -> ")[0]
            if not line.startswith("d") and not path.startswith("./usr/lib/ravik/"):
                outside.append(path)
        self.assertEqual(sorted(outside), ["./usr/bin/ravik", "./usr/share/doc/ravik/changelog.gz",
                                           "./usr/share/doc/ravik/copyright",
                                           "./usr/share/doc/ravik/protocol.md.gz"])
        self.assertTrue(self.link.is_symlink())
        self.assertEqual(os.readlink(self.link), "../lib/ravik/ravik")

    def test_engine_folder_holds_what_the_build_lays_out(self):
        runtime = (ARGS.build / "runtime-files.txt").read_text().split()
        self.assertIn("models.json", runtime)
        shipped = tree(self.folder)
        self.assertEqual(sorted(shipped), sorted(runtime + ["copyright", "protocol.md", "ravik"]))
        for rel in runtime:
            self.assertEqual(shipped[rel], ("file", (ARGS.build / rel).read_bytes()), rel)
        self.assertEqual(shipped["models.json"][1], (ARGS.source / "models.json").read_bytes())

    def test_depends_cover_every_library_a_bundled_file_needs(self):
        depends = self.field("Depends")
        names = depends_names(depends)
        # The engine runs the FFmpeg programs it ships, never Debian's.
        self.assertNotIn("ffmpeg", names)
        for tool in ("ffmpeg", "ffprobe"):
            self.assertEqual((self.folder / "bin" / tool).stat().st_mode & 0o777, 0o755, tool)
        bundled = {p.name for p in self.folder.rglob("*")}
        elves = elf_files(self.folder)
        self.assertGreaterEqual(len(elves), 3)
        for elf in elves:
            resolved = ldd(elf)
            for soname in needed(elf):
                if soname in bundled:
                    continue
                path = resolved.get(soname)
                self.assertIsNotNone(path, f"{elf.name}: {soname} not found")
                package = owning_package(path)
                self.assertIn(package, names, f"{elf.name} needs {soname} from {package}; Depends: {depends}")
        for soname in LOADED_BY_NAME:
            path = system_library(soname)
            self.assertIsNotNone(path, f"{soname} is not installed")
            package = owning_package(path)
            self.assertIn(package, names, f"the engine loads {soname} from {package}; Depends: {depends}")

    def test_installed_libraries_resolve_outside_the_build_and_the_cache(self):
        build = str(ARGS.build.resolve())
        cache = str(ARGS.deps.resolve().parent)
        bundled = {p.name for p in self.folder.rglob("*")}
        for elf in elf_files(self.folder):
            for folder in search_paths(elf):
                self.assertTrue(folder.startswith("$ORIGIN"), f"{elf.name} searches {folder}")
            for soname, path in ldd(elf).items():
                if path is None and soname in bundled and elf.name != "ravik":
                    # A library the engine loads with dlopen may leave its
                    # bundled siblings to the engine, which has them loaded.
                    continue
                self.assertIsNotNone(path, f"{elf.name}: {soname} not found")
                real = os.path.realpath(path)
                self.assertFalse(real.startswith(build + "/"), f"{elf.name}: {soname} from the build tree: {path}")
                self.assertFalse(real.startswith(cache + "/"), f"{elf.name}: {soname} from the cache: {path}")
                if soname in bundled:
                    self.assertTrue(real.startswith(str(self.folder.resolve()) + "/"), f"{elf.name}: {soname} at {path}")

    def test_notices_carry_the_version_and_cover_every_bundled_file(self):
        doc = (self.unpacked / "usr/share/doc/ravik/copyright").read_text()
        travelling = (self.folder / "copyright").read_text()
        # The folder's copy travels without Debian's licence texts.
        self.assertIn("/usr/share/common-licenses/Apache-2.0", doc)
        self.assertNotIn("/usr/share/common-licenses/", travelling)
        self.assertIn("TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION", travelling)
        for text in (doc, travelling):
            self.assertTrue(text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
            self.assertIn(f"ravik {ARGS.version}", text)
            patterns = copyright_patterns(text)
            for rel in tree(self.folder):
                if rel in OWN_FILES:
                    continue
                # The catch-all for ravik's own files does not count for a bundled part.
                covering = [p for group in patterns if group != ["*"] for p in group if fnmatch.fnmatchcase(rel, p)]
                self.assertTrue(covering, f"no notice covers {rel}")
        changelog = subprocess.run(["zcat", self.unpacked / "usr/share/doc/ravik/changelog.gz"],
                                   capture_output=True, text=True, check=True).stdout
        self.assertTrue(changelog.startswith(f"ravik ({ARGS.version}) "), changelog)

    def test_own_files_are_under_the_apache_licence(self):
        licence = (ARGS.source / "LICENSE").read_text()
        self.assertEqual(licence, Path("/usr/share/common-licenses/Apache-2.0").read_text())
        texts = {"doc": (self.unpacked / "usr/share/doc/ravik/copyright").read_text(),
                 "travelling": (self.folder / "copyright").read_text()}
        for name, text in texts.items():
            paragraphs = copyright_paragraphs(text)
            # Every licence a Files paragraph names is written out once, and
            # none is ravik's own any more but the Apache licence.
            named = {n for patterns, field in paragraphs if patterns is not None
                     for n in re.split(r" and | or ", field.split("\n")[0])}
            defined = {field.split("\n")[0] for patterns, field in paragraphs if patterns is None}
            self.assertEqual(named, defined, name)
            self.assertNotIn("ravik", named, name)
            for rel in OWN_FILES:
                # The last paragraph whose pattern matches a file decides.
                [*_, (patterns, licence_field)] = [p for p in paragraphs if p[0] is not None and
                                                  any(fnmatch.fnmatchcase(rel, g) for g in p[0])]
                self.assertEqual(licence_field.split(" and ")[0], "Apache-2.0", f"{name}: {rel} under {patterns}")
            [body] = [body for patterns, body in paragraphs if patterns is None and body.startswith("Apache-2.0\n")]
            if name == "doc":
                self.assertIn("/usr/share/common-licenses/Apache-2.0", body)
            else:
                self.assertEqual(field_text(body), licence.strip("\n"))

    def test_protocol_reference_ships_with_the_package_and_in_the_archive(self):
        reference = (ARGS.source / "docs" / "protocol.md").read_bytes()
        self.assertEqual((self.folder / "protocol.md").read_bytes(), reference)
        with tarfile.open(self.archive) as archive:
            member = archive.extractfile(f"ravik-{ARGS.version}-linux-x86_64/protocol.md")
            self.assertEqual(member.read(), reference)
        doc = run(["zcat", self.unpacked / "usr/share/doc/ravik/protocol.md.gz"]).stdout
        self.assertEqual(doc.encode(), reference)

    def status_through(self, argv0, env, cwd):
        out = subprocess.run([argv0, "--status"], env=env, cwd=cwd, capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        [event] = events(out.stdout)
        self.assertEqual(event["type"], "status")
        return [p["id"] for p in event["packs"]]

    def test_status_through_the_link_lists_the_shipped_manifest(self):
        elsewhere = self.space.folder("elsewhere")
        env = {"PATH": "/usr/bin:/bin", "HOME": str(elsewhere), "RAVIK_DATA_DIR": str(elsewhere / "data")}
        self.assertEqual(self.status_through(str(self.link), env, elsewhere), list(self.manifest))
        # Found on the search path, the engine sees only its bare name.
        env["PATH"] = f"{self.link.parent}:/usr/bin:/bin"
        self.assertEqual(self.status_through("ravik", env, elsewhere), list(self.manifest))
        # A link to the link, in a folder of its own.
        self.space.folder("elsewhere/bin")
        (elsewhere / "bin" / "engine").symlink_to(self.link)
        self.assertEqual(self.status_through(str(elsewhere / "bin" / "engine"), env, "/"), list(self.manifest))

    def jobs_as_user(self, exe, media_folder_name):
        user = self.space.user_folder(media_folder_name)
        home, data, media, out = user / "home", user / "data", user / "media", user / "out"
        for folder in (home, data, media, out):
            folder.mkdir()
            if os.geteuid() == 0:
                os.chown(folder, *NOBODY)
        clip = make_media(media / "clip.mp4", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1",
                          "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-shortest",
                          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac")
        noisy = make_media(media / "noisy.wav", "-f", "lavfi", "-i",
                           "anoisesrc=color=white:amplitude=0.3:duration=2:sample_rate=48000", "-ac", "1")
        results = {}
        for action, source, fmt in (("convert", clip, "mkv"), ("denoise", noisy, "wav")):
            request = media / f"{action}.json"
            request.write_text(json.dumps({"action": action, "files": [str(source)], "format": fmt,
                                           "directory": str(out)}))
            done = as_user([exe, "--request", request], home, data, cwd=home)
            self.assertEqual(done.returncode, 0, f"{action}: {done.stdout}{done.stderr}")
            stream = events(done.stdout)
            self.assertEqual(stream[-1]["type"], "done", action)
            [saved] = [e for e in stream if e["type"] == "saved"]
            [result] = saved["outputs"]
            self.assertTrue(Path(result).is_file(), result)
            if os.geteuid() == 0:
                self.assertEqual(Path(result).stat().st_uid, NOBODY[0])
            results[action] = Path(result)
        probe = json.loads(run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", results["convert"]]).stdout)
        self.assertEqual(sorted(s["codec_type"] for s in probe["streams"]), ["audio", "video"])
        # The cleanup really ran: white noise is what it removes.
        self.assertLess(rms(results["denoise"], 0.5), 0.1 * rms(noisy, 0.5))

        # Pause detection and transcription load their libraries from the
        # engine folder only when they run.
        make_ready(data, "silero", self.manifest["silero"], [ARGS.fixtures / "silero-v6" / "silero.onnx"])
        make_ready(data, "whisper", self.manifest["whisper"], [ARGS.whisper_model])
        talk = media / "talk.wav"
        run(["espeak-ng", "-w", talk, "The engine loads its speech libraries when a job needs them."])
        if os.geteuid() == 0:
            os.chown(talk, *NOBODY)
        for action, names in (("pauses", ["edits.json", "result.wav"]),
                              ("captions", ["captions.srt", "captions.vtt", "transcript.txt"])):
            request = media / f"{action}.json"
            request.write_text(json.dumps({"action": action, "files": [str(talk)], "format": "wav",
                                           "directory": str(out)}))
            done = as_user([exe, "--request", request], home, data, cwd=home)
            self.assertEqual(done.returncode, 0, f"{action}: {done.stdout}{done.stderr}")
            outputs = saved_outputs(events(done.stdout))
            self.assertEqual(sorted(p.name for p in outputs), names, action)
            for p in outputs:
                self.assertGreater(p.stat().st_size, 0, p)

    def test_convert_and_denoise_through_the_link_as_another_user(self):
        self.jobs_as_user(self.link, "user-package")

    def test_archive_works_unpacked_under_a_path_with_spaces_and_non_ascii(self):
        target = self.space.folder("Programme mit Leerzeichen/ünïcødé – app")
        with tarfile.open(self.archive) as archive:
            names = archive.getnames()
            self.assertTrue(all(n.split("/")[0] == f"ravik-{ARGS.version}-linux-x86_64" for n in names), names[:5])
            archive.extractall(target)
        engine_folder = target / f"ravik-{ARGS.version}-linux-x86_64"
        self.assertEqual(tree(engine_folder), tree(self.folder))
        env = {"PATH": "/usr/bin:/bin", "RAVIK_DATA_DIR": str(self.space.root / "archive-data")}
        self.assertEqual(self.status_through(str(engine_folder / "ravik"), env, "/"), list(self.manifest))
        bundled = {p.name for p in engine_folder.rglob("*")}
        for elf in elf_files(engine_folder):
            for soname, path in ldd(elf).items():
                if path is None and soname in bundled and elf.name != "ravik":
                    continue  # left to the engine, as above
                self.assertIsNotNone(path, f"{elf.name}: {soname}")
                if soname in bundled:
                    self.assertTrue(os.path.realpath(path).startswith(str(engine_folder) + "/"), f"{elf.name}: {path}")
        self.jobs_as_user(engine_folder / "ravik", "user-archive/Ordner ä ö")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--deps", type=Path, required=True, help="the native dependency prefix")
    parser.add_argument("--fixtures", type=Path, required=True)
    parser.add_argument("--whisper-model", type=Path, required=True, help="the whisper base model set-up rebuilt")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
