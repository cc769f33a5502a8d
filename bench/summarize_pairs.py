#!/usr/bin/env python3
"""Summarises the alternating runs of bench/journal.sh and bench/pools.sh:
one Markdown table of medians (requests a second, server CPU per request,
p50 and p99), then per case the change with the setting on, with every
run's CPU per request.

usage: summarize_pairs.py RESULTS SETTING ON_LABEL OFF_LABEL WHAT

RESULTS has one line per run: leases, the setting ("true" or "false"),
kind, pair, the wrk RESULT line and the server's CPU ticks (1/100 s),
tab-separated. WHAT words the change ("with the journal").
"""
import collections
import statistics
import sys


def main():
    path, setting, on_label, off_label, what = sys.argv[1:6]
    rows = collections.defaultdict(list)
    for line in open(path):
        n, on, kind, _pair, result, ticks = line.rstrip("\n").split("\t")
        f = {k: int(v) for k, v in (kv.split("=") for kv in result.split()[1:])}
        rows[(int(n), kind, on)].append({
            "rps": f["requests"] / (f["duration_us"] / 1e6),
            "cpu_us": int(ticks) * 1e4 / max(f["requests"], 1),
            "p50": f["p50_us"] / 1000, "p99": f["p99_us"] / 1000,
            "errors": sum(f[k] for k in ("connect", "read", "write", "status", "timeout"))})

    def med(rs, k):
        return statistics.median(r[k] for r in rs)

    print(f"| leases | kind | {setting} | req/s | server CPU µs/req | p50 ms | p99 ms | errors |")
    print("|---:|---|---|---:|---:|---:|---:|---:|")
    for (n, kind, on), rs in sorted(rows.items(), key=lambda x: (x[0][0], x[0][1], x[0][2] != "true")):
        label = on_label if on == "true" else off_label
        print(f"| {n:,} | {kind} | {label} | {med(rs, 'rps'):,.0f} | {med(rs, 'cpu_us'):.1f} | "
              f"{med(rs, 'p50'):.2f} | {med(rs, 'p99'):.2f} | {sum(r['errors'] for r in rs)} |")
    print()
    for n, kind in sorted({(k[0], k[1]) for k in rows}):
        on, off = rows.get((n, kind, "true")), rows.get((n, kind, "false"))
        if not (on and off):
            continue
        runs = lambda rs: ", ".join("%.1f" % r["cpu_us"] for r in rs)
        change = 100 * (med(on, "cpu_us") / med(off, "cpu_us") - 1)
        print(f"{n:,} {kind}: CPU per request {what} {change:+.1f}%, "
              f"p50 {med(on, 'p50') - med(off, 'p50'):+.2f} ms, p99 {med(on, 'p99') - med(off, 'p99'):+.2f} ms "
              f"(µs per request, runs {on_label}: {runs(on)}; {off_label}: {runs(off)})")


if __name__ == "__main__":
    main()
