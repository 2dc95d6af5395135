#!/usr/bin/env python3
"""The reference for bench_reachability and bench_ipam_scan: a plain probe with nothing of ours in it.

    reachability_reference.py HOST TIMEOUT_SECS [PORT ...]

Runs Debian's fping for one echo request (-c 1 -t TIMEOUT) and a plain socket connect to every port (Python's
socket module, each limited to TIMEOUT), all at the same time in threads, as a script a network engineer would
write. Prints its own wall time in seconds (without Python's start) and the answer: "echo", the first port of
the list that accepted, or "offline".
"""
import socket
import subprocess
import sys
import threading
import time


def main():
    host, timeout = sys.argv[1], float(sys.argv[2])
    ports = [int(p) for p in sys.argv[3:]]
    start = time.monotonic()
    results = {}

    def echo():
        answered = subprocess.run(["fping", "-q", "-c", "1", "-t", str(int(timeout * 1000)), host],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        results["echo"] = answered

    def connect(index, port):
        try:
            with socket.create_connection((host, port), timeout=timeout):
                results[index] = True
        except OSError:
            results[index] = False

    threads = [threading.Thread(target=echo)]
    threads += [threading.Thread(target=connect, args=(i, p)) for i, p in enumerate(ports)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    took = time.monotonic() - start
    answer = "offline"
    if results["echo"]:
        answer = "echo"
    else:
        for index, port in enumerate(ports):
            if results[index]:
                answer = str(port)
                break
    print(f"{took:.6f} {answer}")


if __name__ == "__main__":
    main()
