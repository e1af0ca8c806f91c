"""The macOS release as it ships, inspected, since nothing here can run a
Mach-O file: scripts/package on the macOS build tree twice (the same bytes
both times), then the zip's engine folder: its layout, every Mach-O file's
architecture and minimum macOS version, every library it loads found among
the system's or in the folder where dyld looks, every code signature's page
hashes (and that a flipped byte is caught), FFmpeg's components, the ONNX
Runtime API version and the DeepFilterNet functions the engine asks for."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import macho  # noqa: E402

ARGS = None
SYSTEM_PREFIXES = ("/usr/lib/", "/System/Library/")


def package(out):
    done = subprocess.run([str(ARGS.source / "scripts" / "package"), "--build", str(ARGS.build), "--out", str(out)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"scripts/package failed:\n{done.stdout}\n{done.stderr}")
    return Path(done.stdout.strip().splitlines()[-1])


def component_lists(source):
    """The component names deps/ffmpeg-components.sh asks for, by kind."""
    text = (source / "deps" / "ffmpeg-components.sh").read_text()
    found = {}
    for kind in ("ENCODERS", "FILTERS", "DEMUXERS", "MUXERS", "PROTOCOLS"):
        found[kind.lower()] = re.search(rf'^FFMPEG_{kind}="([^"]*)"', text, re.M).group(1).split()
    return found


def resolve(reference, file, folder, executable_dir, rpaths):
    """Where dyld finds `reference` of `file`: a path in `folder`, a system
    path, or None."""
    if reference.startswith(SYSTEM_PREFIXES):
        return reference
    def expand(path):
        if path.startswith("@loader_path/") or path == "@loader_path":
            return str(file.parent / path[len("@loader_path/"):]) if path != "@loader_path" else str(file.parent)
        if path.startswith("@executable_path"):
            return str(executable_dir / path[len("@executable_path/"):])
        return None
    if reference.startswith("@rpath/"):
        for rpath in rpaths:
            base = expand(rpath)
            if base is None:
                continue
            candidate = Path(base) / reference[len("@rpath/"):]
            if candidate.is_file() and folder in candidate.resolve().parents:
                return str(candidate)
        return None
    if reference.startswith(("@loader_path/", "@executable_path/")):
        candidate = Path(expand(reference))
        return str(candidate) if candidate.is_file() and folder in candidate.resolve().parents else None
    return None


class MacosPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="ravik-macos-release-")
        scratch = Path(cls.scratch.name)
        cls.zip = package(scratch / "first")
        cls.again = package(scratch / "second")
        cls.name = f"ravik-{ARGS.version}-macos-arm64"
        with zipfile.ZipFile(cls.zip) as archive:
            archive.extractall(scratch / "unpacked")
            cls.modes = {i.filename: i.external_attr >> 16 for i in archive.infolist()}
        cls.folder = (scratch / "unpacked" / cls.name).resolve()
        cls.machos = {}
        for path in sorted(cls.folder.rglob("*")):
            if path.is_file() and macho.is_macho(path.read_bytes()[:4]):
                cls.machos[path.relative_to(cls.folder).as_posix()] = path.read_bytes()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_the_same_tree_gives_the_same_zip(self):
        self.assertEqual(self.zip.name, f"{self.name}.zip")
        self.assertEqual(self.zip.read_bytes(), self.again.read_bytes())

    def test_the_folder_is_laid_out_like_the_linux_one(self):
        files = {p.relative_to(self.folder).as_posix() for p in self.folder.rglob("*") if p.is_file()}
        for want in ("ravik", "models.json", "copyright", "protocol.md", "LICENSE", "libwhisper.1.dylib",
                     "libggml.0.dylib", "libggml-base.0.dylib", "libonnxruntime.1.dylib", "libsentencepiece.0.dylib",
                     "libsndfile.1.dylib", "deepfilter/_native/libdeepfilter.dylib",
                     "deepfilter/_models/DeepFilterNet3_onnx.tar.gz", "bin/ffmpeg", "bin/ffprobe",
                     "fonts/DejaVuSans.ttf"):
            self.assertIn(want, files)
        self.assertTrue([f for f in files if re.fullmatch(r"libggml-cpu-apple_m\w+\.so", f)], "no ggml CPU variant")
        # One top folder; programs and libraries executable, nothing else.
        self.assertEqual({n.split("/")[0] for n in self.modes}, {self.name})
        for rel in files:
            mode = self.modes[f"{self.name}/{rel}"]
            self.assertEqual(bool(mode & 0o111), rel in self.machos, rel)

    def test_every_macho_is_arm64_for_the_chosen_macos(self):
        want = tuple(int(x) for x in ARGS.macos_min.split(".")) + (0,)
        self.assertGreater(len(self.machos), 8)
        built_here = {"ravik", "bin/ffmpeg", "bin/ffprobe", "libwhisper.1.dylib", "libsndfile.1.dylib"}
        for rel, data in self.machos.items():
            m = macho.MachO(data)
            self.assertEqual(m.cpu, macho.CPU_ARM64, rel)
            minimum = m.minimum_macos()
            self.assertIsNotNone(minimum, rel)
            # What was built here asks for exactly the chosen version; the
            # prebuilt libraries (ONNX Runtime, DeepFilterNet) for no later one.
            if rel in built_here:
                self.assertEqual(minimum[:2], want[:2], rel)
            self.assertLessEqual(minimum[:2], want[:2], rel)

    def test_every_library_reference_is_the_systems_or_in_the_folder(self):
        executable_dir = self.folder
        for rel, data in self.machos.items():
            m = macho.MachO(data)
            path = self.folder / rel
            for reference in m.libraries():
                self.assertFalse(reference.startswith("/") and not reference.startswith(SYSTEM_PREFIXES),
                                 f"{rel} loads {reference} by a path outside the system")
                self.assertTrue(reference.startswith(("/", "@rpath/", "@loader_path/")),
                                f"{rel} loads {reference}, which dyld would look for elsewhere too")
                self.assertIsNotNone(resolve(reference, path, self.folder, executable_dir, m.rpaths()),
                                     f"{rel}: {reference} is in neither the system nor the folder")
        # What the engine loads by name at run time, through its own rpath.
        engine = macho.MachO(self.machos["ravik"])
        self.assertEqual(engine.rpaths(), ["@loader_path"])
        for name in ("libwhisper.1.dylib", "libonnxruntime.1.dylib", "libsndfile.1.dylib"):
            self.assertIsNotNone(resolve("@rpath/" + name, self.folder / "ravik", self.folder, executable_dir,
                                         engine.rpaths()), name)

    def test_every_signature_is_ad_hoc_with_the_hardened_runtime_and_valid(self):
        for rel, data in self.machos.items():
            self.assertEqual(macho.signature_faults(data), [], rel)
            for directory in macho.MachO(data).code_directories():
                self.assertTrue(directory["flags"] & macho.CS_RUNTIME, f"{rel}: no hardened runtime")
                self.assertTrue(directory["flags"] & macho.CS_ADHOC, f"{rel}: not ad-hoc")
                self.assertEqual(directory["identifier"], rel.split("/")[-1], rel)

    def test_a_flipped_byte_breaks_the_signature(self):
        data = self.machos["ravik"]
        size = macho.MachO(data).signature()[0]
        for at in (100, size // 2, size - 1):
            changed = bytearray(data)
            changed[at] ^= 0x01
            faults = macho.signature_faults(bytes(changed))
            self.assertTrue(any(f"page {at // 4096} " in f for f in faults), f"byte {at}: {faults}")

    def test_ffmpeg_holds_the_components_the_engine_asks_for(self):
        lists = component_lists(ARGS.source)
        built = ARGS.deps / "ffmpeg" / "components"
        codecs = (built / "codec_list.c").read_text()
        filters = (built / "filter_list.c").read_text()
        demuxers = (built / "demuxer_list.c").read_text() + (built / "indev_list.c").read_text()
        muxers = (built / "muxer_list.c").read_text()
        protocols = sorted(re.findall(r"&ff_(\w+)_protocol,", (built / "protocol_list.c").read_text()))
        symbol = {"mpeg": "mpegps"}
        for name in lists["encoders"]:
            self.assertIn(f"&ff_{name.replace('-', '_')}_encoder,", codecs)
        for name in lists["filters"]:
            self.assertRegex(filters, rf"&ff_(vf|af|avf|vsrc|asrc|vsink|asink)_{name},")
        for name in lists["demuxers"]:
            self.assertIn(f"&ff_{symbol.get(name, name)}_demuxer,", demuxers)
        for name in lists["muxers"]:
            self.assertIn(f"&ff_{name}_muxer,", muxers)
        self.assertEqual(protocols, sorted(lists["protocols"]))
        # The shipped program is that build: each external encoder's and the
        # subtitles filter's name is in it.
        ffmpeg = self.machos["bin/ffmpeg"]
        for name in ("libx264", "libvpx-vp9", "libopus", "libmp3lame", "libdav1d", "subtitles"):
            self.assertIn(b"\0" + name.encode() + b"\0", ffmpeg, name)
        self.assertNotIn(b"\0tcp\0", ffmpeg)

    def test_onnx_runtime_offers_the_api_version_the_engine_asks_for(self):
        header = (ARGS.deps / "onnxruntime" / "include" / "onnxruntime_c_api.h").read_text()
        asked = int(re.search(r"#define ORT_API_VERSION (\d+)", header).group(1))
        library = self.machos["libonnxruntime.1.dylib"]
        self.assertIn("_OrtGetApiBase", macho.MachO(library).exports())
        # ONNX Runtime 1.N offers API versions up to N.
        offered = re.findall(rb"\x001\.(\d+)\.\d+\x00", library)
        self.assertIn(str(asked).encode(), offered)

    def test_libdeepfilter_exports_what_the_engine_calls(self):
        source = (ARGS.source / "speech" / "cleanup.cpp").read_text()
        called = set(re.findall(r'"(df_\w+)"', source))
        self.assertGreaterEqual(len(called), 3)
        exports = macho.MachO(self.machos["deepfilter/_native/libdeepfilter.dylib"]).exports()
        for name in called:
            self.assertIn("_" + name, exports)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--deps", type=Path, required=True, help="the macOS prefix (prefix-arm64)")
    parser.add_argument("--version", required=True)
    parser.add_argument("--macos-min", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
