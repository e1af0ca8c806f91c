#!/usr/bin/env python3
"""Runs programs of the host for the Windows test programs under Wine.

    host_runner.py start SPOOL    starts the runner in the background
    host_runner.py stop SPOOL     ends it and every program it still runs

Under Wine a Windows process can start a Linux program but cannot wait for
it or learn its exit status, so the tests (tests/support/windows/process.cpp)
write each job as SPOOL/NAME.job (JSON: args, env, cwd, stderr, capture) and
the runner runs it on the host: standard input from /dev/null, standard
output into SPOOL/NAME.out when captured (else /dev/null), standard error
into the named file (else /dev/null). It writes the exit status to
SPOOL/NAME.status when the program ends, and ends the program at once when
SPOOL/NAME.kill appears. SPOOL/ready exists while the runner runs. The
runner ends with the ctest that started it, should the stop never come.
"""

import json
import os
import subprocess
import sys
import time


def write_whole(path, text):
    with open(path + ".part", "w") as f:
        f.write(text)
    os.replace(path + ".part", path)


def status_of(process):
    code = process.returncode
    return 128 - code if code < 0 else code


def start_job(spool, name):
    job = os.path.join(spool, name + ".job")
    with open(job) as f:
        request = json.load(f)
    os.remove(job)
    env = dict(os.environ)
    env.update(request.get("env", {}))
    out = open(os.path.join(spool, name + ".out"), "wb") if request.get("capture") else subprocess.DEVNULL
    err = open(request["stderr"], "wb") if request.get("stderr") else subprocess.DEVNULL
    try:
        return subprocess.Popen(request["args"], stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                                cwd=request.get("cwd"))
    except OSError as e:
        print(f"{name}: {e}", file=sys.stderr, flush=True)
        return None
    finally:
        for f in (out, err):
            if f is not subprocess.DEVNULL:
                f.close()


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def serve(spool, watched):
    running = {}
    write_whole(os.path.join(spool, "ready"), str(os.getpid()))
    try:
        while not os.path.exists(os.path.join(spool, "stop")) and alive(watched):
            for entry in os.listdir(spool):
                if entry.endswith(".job"):
                    name = entry[:-4]
                    process = start_job(spool, name)
                    if process is None:
                        write_whole(os.path.join(spool, name + ".status"), "127")
                    else:
                        running[name] = process
            for name, process in list(running.items()):
                kill = os.path.join(spool, name + ".kill")
                if os.path.exists(kill):
                    process.kill()
                    process.wait()
                    os.remove(kill)
                if process.poll() is not None:
                    write_whole(os.path.join(spool, name + ".status"), str(status_of(process)))
                    del running[name]
            time.sleep(0.01)
    finally:
        for process in running.values():
            process.kill()
            process.wait()
        os.remove(os.path.join(spool, "ready"))


def main():
    command, spool = sys.argv[1], os.path.abspath(sys.argv[2])
    if command == "stop":
        if os.path.exists(os.path.join(spool, "ready")):
            write_whole(os.path.join(spool, "stop"), "")
            for _ in range(1000):
                if not os.path.exists(os.path.join(spool, "ready")):
                    break
                time.sleep(0.01)
        return 0
    # A fresh spool folder: nothing left of an earlier run.
    os.makedirs(spool, exist_ok=True)
    for entry in os.listdir(spool):
        os.remove(os.path.join(spool, entry))
    watched = os.getppid()
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            log = os.open(os.path.join(spool, "runner.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            null = os.open(os.devnull, os.O_RDONLY)
            os.dup2(null, 0)
            os.dup2(log, 1)
            os.dup2(log, 2)
            serve(spool, watched)
        os._exit(0)
    for _ in range(1000):
        if os.path.exists(os.path.join(spool, "ready")):
            return 0
        time.sleep(0.01)
    print("the host runner did not start", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
