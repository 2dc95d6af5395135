#!/usr/bin/env python3
"""The reference for bench_ipam_sources: a plain NetBox or phpIPAM client with nothing of ours in it.

    ipam_sources_reference.py BASE TOKEN [phpipam]

NetBox: reads the four IPAM collections page by page (?limit=1000, following `next`). phpIPAM (BASE is the API
base, ".../api/APP"): reads the five controllers a sync reads, each answer whole, an empty table's error answer
read as no rows. Either way with urllib, decoding every answer with the json module and keeping the objects, as a
script a network engineer would write. Prints the wall time in seconds, the number of objects received, the CPU
time (user and system) the reading took, in seconds, and the process's peak memory in MiB.
"""
import json
import resource
import sys
import time
import urllib.error
import urllib.request


def netbox(base, token):
    headers = {"Authorization": f"Token {token}", "Accept": "application/json"}
    objects = []
    for collection in ("vlan-groups", "vlans", "prefixes", "ip-addresses"):
        url = f"{base}/api/ipam/{collection}/?limit=1000"
        for _ in range(10000):
            if not url:
                break
            with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=30) as answer:
                page = json.loads(answer.read().decode("utf-8"))
            objects.extend(page["results"])
            url = page.get("next")
    return objects


def phpipam(base, token):
    headers = {"token": token, "Accept": "application/json"}
    objects = []
    for controller in ("l2domains/all", "vlan", "vrf", "subnets/all", "addresses/all"):
        request = urllib.request.Request(f"{base}/{controller}/", headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                body = json.loads(answer.read().decode("utf-8"))
        except urllib.error.HTTPError as refused:
            body = json.loads(refused.read().decode("utf-8"))
        if body.get("success"):
            objects.extend(body["data"])
    return objects


def main():
    base, token = sys.argv[1].rstrip("/"), sys.argv[2]
    read = phpipam if len(sys.argv) > 3 and sys.argv[3] == "phpipam" else netbox
    start = time.monotonic()
    cpu_start = time.process_time()
    objects = read(base, token)
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{time.monotonic() - start:.6f} {len(objects)} {time.process_time() - cpu_start:.6f} {peak_mib:.1f}")


if __name__ == "__main__":
    main()
