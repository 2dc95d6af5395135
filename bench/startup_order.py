#!/usr/bin/env python3
"""Writes the program's start-up layout: the functions it runs from the start to the painted sign-in screen.

    sudo python3 bench/startup_order.py build

The linker lays these functions out together (src/shell/startup-order.txt), so a start maps the program's code it
runs and not the megabytes around it. Run by hand after large changes to the start-up; root, because it turns the
disk's read-ahead off for the few seconds of one start and restores it after.

How: a copy of the window bench binary, dropped from the page cache, starts its application sample with no
read-ahead, so only the pages the start touches are read into the cache; mincore() then names them, and every
function on one of them goes into the list, in address order.
"""
import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PAGE = 4096
DEADLINE_S = 90


def block_queue(path):
    """The read-ahead setting of the disk that holds `path`."""
    dev = os.stat(path).st_dev
    base = f"/sys/dev/block/{os.major(dev)}:{os.minor(dev)}"
    for candidate in (f"{base}/queue/read_ahead_kb", f"{base}/../queue/read_ahead_kb"):
        if os.path.exists(candidate):
            return os.path.realpath(candidate)
    sys.exit(f"startup_order: {path} is not on a block device whose read-ahead can be set")


def resident_pages(path):
    """The page numbers of `path` that are in the page cache."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_ubyte)]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        address = libc.mmap(None, size, 1, 1, fd, 0)  # PROT_READ, MAP_SHARED
        if address in (None, ctypes.c_void_p(-1).value):
            sys.exit("startup_order: mmap failed")
        count = (size + PAGE - 1) // PAGE
        vector = (ctypes.c_ubyte * count)()
        if libc.mincore(ctypes.c_void_p(address), ctypes.c_size_t(size), vector) != 0:
            sys.exit(f"startup_order: mincore failed ({ctypes.get_errno()})")
        libc.munmap(ctypes.c_void_p(address), size)
        return {i for i in range(count) if vector[i] & 1}
    finally:
        os.close(fd)


def drop_from_cache(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def start_pages(binary):
    """The pages of `binary` read from its start to the painted sign-in screen."""
    drop_from_cache(binary)
    if resident_pages(binary):
        sys.exit("startup_order: the copy could not be dropped from the page cache")
    home = tempfile.mkdtemp(prefix="kalvenor-startup-order-")
    env = dict(os.environ, XDG_DATA_HOME=home, XDG_CACHE_HOME=f"{home}/cache", XDG_CONFIG_HOME=f"{home}/config")
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", "dbus-run-session", "--", binary, "--sample", "app"]
    sample = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, start_new_session=True)
    try:
        seen = b""
        deadline = time.monotonic() + DEADLINE_S
        while b"painted" not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or sample.poll() is not None:
                sys.exit("startup_order: the sample did not reach the sign-in screen")
            ready, _, _ = select.select([sample.stdout], [], [], min(left, 1))
            if ready:
                seen += os.read(sample.stdout.fileno(), 4096)
        return resident_pages(binary)
    finally:
        os.killpg(sample.pid, signal.SIGKILL)
        sample.wait()
        shutil.rmtree(home, ignore_errors=True)


def text_section(binary):
    out = subprocess.run(["readelf", "-SW", binary], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+\.text\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", line)
        if m:
            return int(m.group(1), 16), int(m.group(2), 16)
    sys.exit("startup_order: no .text section")


def functions_on(binary, pages):
    address, offset = text_section(binary)
    out = subprocess.run(["nm", "-S", "-n", "--defined-only", binary], capture_output=True, text=True, check=True)
    names = []
    for line in out.stdout.splitlines():
        parts = line.split(" ", 3)
        if len(parts) != 4 or parts[2] not in "tTWw":
            continue
        start = int(parts[0], 16) - address + offset
        end = start + max(int(parts[1], 16), 1) - 1
        if any(page in pages for page in range(start // PAGE, end // PAGE + 1)) and parts[3] not in names[-1:]:
            names.append(parts[3])
    return names


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: sudo python3 bench/startup_order.py <build dir>")
    if os.geteuid() != 0:
        sys.exit("startup_order: needs root to turn the disk's read-ahead off for one start")
    build = sys.argv[1]
    source = os.path.join(build, "bench", "bench_window_start")
    # A copy of its own (a fresh file in the build directory) that nothing else maps, so it can leave the cache.
    binary = os.path.join(build, "bench", "startup-order-sample")
    shutil.copyfile(source, binary)
    os.chmod(binary, 0o755)
    queue = block_queue(binary)
    saved = open(queue).read().strip()
    try:
        with open(queue, "w") as setting:
            setting.write("0")
        pages = start_pages(binary)
    finally:
        with open(queue, "w") as setting:
            setting.write(saved)
    names = functions_on(binary, pages)
    os.unlink(binary)
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "shell", "startup-order.txt")
    with open(target, "w") as order:
        order.write("\n".join(names) + "\n")
    print(f"{len(pages)} pages read at start, {len(names)} functions on them, written to {os.path.normpath(target)}")


if __name__ == "__main__":
    main()
