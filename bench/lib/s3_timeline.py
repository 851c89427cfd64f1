#!/usr/bin/env python3
"""The S3 benchmark's timeline of one archiver run: what it waited for.

From radosgw's own log of the requests it served during the run (its "beast:" lines:
when each request came, what it asked, how many bytes the answer held and how long the
store took) and from bench/proc_timeline's samples (--also with the store's daemons,
--pressure) of the archiver's and the daemons' processor time and of the machine's
stalls, it prints, slot by slot, how many requests of each kind were in flight, what
the store sent, how busy the archiver and the store were, and for what share of the
slot some task of the machine waited for a processor or for storage; then where the
run's time went: requests for data in flight, only requests about the repository's
objects (locks, listings, the index, records) in flight, or none at all (the archiver
working, or waiting for the machine).

  s3_timeline.py TITLE PROC_FILE PROC_START T0 T1 REQUESTS_FILE

PROC_START: the epoch time at which proc_timeline started (its times count from then);
T0 and T1: the epoch times of the run's start and end; REQUESTS_FILE: the store log's
"beast:" lines of the run.
"""
import re
import sys
from datetime import datetime

KINDS = ["packs", "locks", "versions", "lists", "index", "records", "other"]
BEAST = re.compile(r'beast: \S+ \S+ - \S+ \[([^\]]+)\] "(\S+) (\S+) [^"]*" (\d+) (\d+|-) .*latency=([\d.]+)s')


def kind_of(target):
    path, _, query = target.partition("?")
    if "retention" in query:
        return "locks"
    if "versions" in query and "versionId" not in query:
        return "versions"
    if "list-type" in query:
        return "lists"
    if "/packs/" in path:
        return "packs"
    if "/segments/" in path or "/index/" in path:
        return "index"
    if "/tasks/" in path:
        return "records"
    return "other"


def requests(path):
    found = []
    with open(path) as lines:
        for line in lines:
            m = BEAST.search(line)
            if not m:
                continue
            start = datetime.strptime(m.group(1), "%d/%b/%Y:%H:%M:%S.%f %z").timestamp()
            size = 0 if m.group(5) == "-" else int(m.group(5))
            found.append((start, start + float(m.group(6)), kind_of(m.group(3)), m.group(2), size))
    return found


def cpu_curve(path, proc_start):
    """(epoch, archiver cpu s, store cpu s, machine waiting for a processor s, for storage s)."""
    points = []
    with open(path) as lines:
        for line in lines:
            f = line.split()
            if len(f) >= 7:
                points.append((proc_start + float(f[0]), *(float(x) for x in f[3:7])))
    return points


def at(points, t, column):
    """Cumulative value of a column at time t, read linearly between samples."""
    if not points:
        return 0.0
    if t <= points[0][0]:
        return points[0][column]
    for (t0, *a), (t1, *b) in zip(points, points[1:]):
        if t <= t1:
            share = 0.0 if t1 == t0 else (t - t0) / (t1 - t0)
            return a[column - 1] + (b[column - 1] - a[column - 1]) * share
    return points[-1][column]


def overlap(a0, a1, b0, b1):
    return max(0.0, min(a1, b1) - max(a0, b0))


def main():
    title, proc_file, proc_start, t0, t1, requests_file = sys.argv[1:7]
    proc_start, t0, t1 = float(proc_start), float(t0), float(t1)
    seen = [r for r in requests(requests_file) if r[1] > t0 and r[0] < t1]
    cpu = cpu_curve(proc_file, proc_start)
    length = max(t1 - t0, 1e-3)
    slot = max(0.1, round(length / 30, 1))
    print(f"  timeline of {title}: {length:.2f} s, {len(seen)} requests to the store; the archiver used "
          f"{at(cpu, t1, 1) - at(cpu, t0, 1):.2f} processor-seconds, the store's daemons "
          f"{at(cpu, t1, 2) - at(cpu, t0, 2):.2f}; some task of the machine waited for a processor "
          f"{(at(cpu, t1, 3) - at(cpu, t0, 3)) / length:.0%} of the time, for storage "
          f"{(at(cpu, t1, 4) - at(cpu, t0, 4)) / length:.0%}")
    print("       s  archiver  store  waited: cpu  disk | in flight: " + " ".join(f"{k:>8}" for k in KINDS) +
          " | MiB sent  done")
    s = t0
    while s < t1:
        e = min(s + slot, t1)
        width = e - s
        flight = {k: 0.0 for k in KINDS}
        sent = 0.0
        done = 0
        for r0, r1, kind, _method, size in seen:
            o = overlap(r0, r1, s, e)
            flight[kind] += o / width
            if r1 > r0:
                sent += size * o / (r1 - r0)
            elif s <= r0 < e:
                sent += size
            done += s <= r1 < e
        busy, store, cpu_wait, io_wait = ((at(cpu, e, c) - at(cpu, s, c)) / width for c in (1, 2, 3, 4))
        print(f"  {s - t0:6.2f}  {busy:8.2f}  {store:5.2f}       {cpu_wait:4.0%}  {io_wait:4.0%} |            " +
              " ".join(f"{flight[k]:8.2f}" for k in KINDS) + f" | {sent / 1048576:8.1f} {done:5d}")
        s = e

    # Where the time went: data requests in flight, only requests about objects, none.
    marks = sorted({t0, t1} | {min(max(x, t0), t1) for r in seen for x in r[:2]})
    data = meta = idle = 0.0
    idle_cpu = 0.0
    for a, b in zip(marks, marks[1:]):
        middle = (a + b) / 2
        kinds = {r[2] for r in seen if r[0] <= middle < r[1]}
        if "packs" in kinds:
            data += b - a
        elif kinds:
            meta += b - a
        else:
            idle += b - a
            idle_cpu += at(cpu, b, 1) - at(cpu, a, 1)
    print(f"  time with pack requests in flight {data:.2f} s, with only other requests {meta:.2f} s, "
          f"with none {idle:.2f} s" + (f" (the archiver meanwhile at {idle_cpu / idle:.2f} processors)" if idle else ""))
    for kind in KINDS:
        mine = [r for r in seen if r[2] == kind]
        if not mine:
            continue
        by_method = {}
        for r in mine:
            by_method.setdefault(r[3], []).append(r[1] - r[0])
        parts = ", ".join(f"{len(v)} {m} taking {sum(v) / len(v) * 1000:.1f} ms on average, {max(v) * 1000:.0f} ms at most"
                          for m, v in sorted(by_method.items()))
        print(f"  {kind}: {parts}")


if __name__ == "__main__":
    main()
