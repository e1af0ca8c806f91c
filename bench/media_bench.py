"""Pieces that bench/normalize and bench/audio share: the engine's job timed,
the children it starts with the wall time of each, a peer tool installed
pinned into a venv of its own, the picture's checksum."""
import hashlib, json, os, re, shutil, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE = os.path.join(ROOT, "build", "ravik")
# The ffmpeg the engine runs: its own build, laid out beside it (deps/ffmpeg).
ENGINE_FFMPEG = os.path.join(ROOT, "build", "bin", "ffmpeg")
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "ravik-bench")


def timed(cmd, env=None):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, env=env)
    return time.perf_counter() - start


def spread(times):
    """The median of repeated wall times and their range, as text."""
    times = sorted(times)
    median = times[len(times) // 2] if len(times) % 2 else sum(times[len(times) // 2 - 1:len(times) // 2 + 1]) / 2
    return median, f"{times[0]:.2f}-{times[-1]:.2f}"


def engine_job(folder, request):
    """Runs one request with build/ravik; returns its wall time and its one result."""
    request = dict(request, directory=folder)
    job = os.path.join(folder, "job.json")
    with open(job, "w") as f:
        json.dump(request, f)
    start = time.perf_counter()
    done = subprocess.run([ENGINE, "--request", job], capture_output=True, text=True)
    wall = time.perf_counter() - start
    last = json.loads(done.stdout.strip().splitlines()[-1])
    if last["type"] != "done":
        sys.exit(f"the engine failed: {last}")
    return wall, last["outputs"][0]


def engine_children(folder, request):
    """Runs one request with build/ravik under strace (process starts and
    ends only); returns the engine's own wall time and, for each child in
    order, its argument list and its wall time in seconds."""
    request = dict(request, directory=folder)
    job = os.path.join(folder, "job.json")
    with open(job, "w") as f:
        json.dump(request, f)
    with tempfile.NamedTemporaryFile(prefix="ravik-bench-trace-", suffix=".txt") as trace:
        subprocess.run(["strace", "-f", "-tt", "-s", "4096", "-e", "trace=execve,exit_group", "-o", trace.name,
                        ENGINE, "--request", job], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        lines = open(trace.name, errors="replace").read().splitlines()

    def seconds(stamp):
        h, m, s = stamp.split(":")
        return int(h) * 3600 + int(m) * 60 + float(s)

    started, ended, order = {}, {}, []
    for line in lines:
        match = re.match(r"(\d+) +(\S+) (execve|exit_group)\((.*)", line)
        if not match or "ENOENT" in line:
            continue
        pid, stamp, call, rest = match.groups()
        if call == "execve" and pid not in started:
            args = re.findall(r'"((?:[^"\\]|\\.)*)"', rest.split("], ")[0])[1:]
            started[pid] = (seconds(stamp), args)
            order.append(pid)
        elif call == "exit_group":
            ended[pid] = seconds(stamp)
    engine = order[0]
    children = []
    for pid in order[1:]:
        begin, args = started[pid]
        children.append((args, ended.get(pid, begin) - begin))
    return ended[engine] - started[engine][0], children


def describe(args):
    """ffprobe and the file it reads, or ffmpeg with its maps and filters,
    short enough for one line."""
    program = os.path.basename(args[0])
    if program == "ffprobe":
        return f"ffprobe {os.path.basename(args[-1])}"
    keep, skip = [], {"-hide_banner", "-nostdin", "-n", "-nostats"}
    i = 1
    while i < len(args):
        a = args[i]
        if a in skip:
            i += 1
        elif a in ("-loglevel", "-protocol_whitelist", "-progress", "-map_metadata") and i + 1 < len(args):
            i += 2
        elif a == "-i" and i + 1 < len(args):
            keep.append("-i " + os.path.basename(args[i + 1]))
            i += 2
        elif a in ("-af", "-vf", "-filter_complex") and i + 1 < len(args):
            # The filters by name, without their options.
            keep.append(a + " " + ",".join(f.split("=")[0] for f in args[i + 1].split(",")))
            i += 2
        else:
            keep.append(os.path.basename(a) if a.startswith("/") else a)
            i += 1
    text = " ".join([program] + keep)
    return text if len(text) <= 110 else text[:107] + "..."


def print_children(name, wall, children):
    print(f"  children of the engine's {name} (traced run, {wall:.2f} s in all):")
    for args, seconds in children:
        print(f"    {seconds:6.2f} s  {describe(args)}")
    print(f"    {wall - sum(s for _, s in children):6.2f} s  the engine itself, between and around them")


def picture_hash(path):
    """One MD5 over the packets of the first video stream."""
    return subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-map", "0:v:0", "-c", "copy",
                           "-f", "streamhash", "-hash", "md5", "-"], capture_output=True, text=True,
                          check=True).stdout.strip().split("MD5=")[-1]


def venv_tool(name, requirements):
    """`name` from a venv in the cache made from the pinned, hashed
    requirements; None when it cannot be had."""
    with open(requirements, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:12]
    venv = os.path.join(CACHE, f"{name}-{digest}")
    tool = os.path.join(venv, "bin", name)
    if os.path.exists(tool):
        return tool
    shutil.rmtree(venv, ignore_errors=True)
    try:
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
        subprocess.run([os.path.join(venv, "bin", "pip"), "install", "--quiet", "--no-deps", "--require-hashes",
                        "--only-binary=:all:", "-r", requirements], check=True)
    except subprocess.CalledProcessError as e:
        shutil.rmtree(venv, ignore_errors=True)
        print(f"{name} could not be installed ({e}); it is left out", file=sys.stderr)
        return None
    return tool
