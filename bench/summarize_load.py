#!/usr/bin/env python3
"""Turns the raw results of bench/load.sh into Markdown tables.

usage: bench/summarize_load.py OUT_DIR [BIG]

Reads OUT_DIR/results.tsv (one wrk run a line) and OUT_DIR/facts.tsv.
Each figure is the median over the pairs; the ratio is the median of the
per-pair ratios server/nginx, so a disturbance that hits one pair moves it
little.
"""
import collections
import statistics
import sys


def parse(line):
    cols = line.rstrip("\n").split("\t")
    n, logging, kind, server, pair, load1, result, ticks = cols
    fields = dict(kv.split("=") for kv in result.split()[1:])
    f = {k: int(v) for k, v in fields.items()}
    return {
        "n": int(n), "logging": logging == "true", "kind": kind,
        "server": server, "pair": int(pair), "load1": float(load1),
        "rps": f["requests"] / (f["duration_us"] / 1e6),
        # Requests per CPU-second of the server, and its share of core 0.
        "per_cpu": f["requests"] / max(int(ticks), 1) * 100,
        "share": int(ticks) / (f["duration_us"] / 1e4),
        "p50": f["p50_us"], "p99": f["p99_us"], "max": f["max_us"],
        "errors": f["connect"] + f["read"] + f["write"] + f["status"] +
                  f["timeout"],
    }


def ms(us):
    return "%.2f" % (us / 1000)


def main():
    out = sys.argv[1]
    big = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    runs = [parse(l) for l in open(out + "/results.tsv") if l.strip()]
    facts = {}
    for l in open(out + "/facts.tsv"):
        k, v = l.rstrip("\n").split("\t", 1)
        facts[k] = v
    groups = collections.defaultdict(lambda: collections.defaultdict(dict))
    for r in runs:
        groups[(r["kind"], r["n"], r["logging"])][r["pair"]][r["server"]] = r

    def med(values):
        return statistics.median(values) if values else float("nan")

    print("| case | live leases | file log | Corvane req/s | nginx req/s "
          "| ratio (median of pairs) | Corvane req per CPU-s | nginx req per CPU-s "
          "| ratio per CPU-s | Corvane / nginx share of core 0 "
          "| Corvane p50 ms | Corvane p99 ms "
          "| nginx p50 ms | nginx p99 ms | errors | load avg |")
    print("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    summary = {}
    for key in sorted(groups, key=lambda k: (k[0] != "renew", k[1], k[2])):
        kind, n, logging = key
        pairs = [p for p in groups[key].values()
                 if "corvane" in p and "nginx" in p]
        c = [p["corvane"] for p in pairs]
        x = [p["nginx"] for p in pairs]
        ratio = med([p["corvane"]["rps"] / p["nginx"]["rps"] for p in pairs])
        cpu_ratio = med([p["corvane"]["per_cpu"] / p["nginx"]["per_cpu"]
                         for p in pairs])
        row = dict(rps=med([r["rps"] for r in c]), p50=med([r["p50"] for r in c]),
                   p99=med([r["p99"] for r in c]), ratio=ratio,
                   cpu_us=1e6 / med([r["per_cpu"] for r in c]))
        summary[key] = row
        loads = [r["load1"] for r in c + x]
        print("| %s | %d | %s | %.0f | %.0f | %.2f | %.0f | %.0f | %.2f | %.0f%% / %.0f%% "
              "| %s | %s | %s | %s | %d | %.1f-%.1f |" % (
            kind, n, "on" if logging else "off", row["rps"],
            med([r["rps"] for r in x]), ratio, med([r["per_cpu"] for r in c]),
            med([r["per_cpu"] for r in x]), cpu_ratio,
            100 * med([r["share"] for r in c]), 100 * med([r["share"] for r in x]),
            ms(row["p50"]), ms(row["p99"]),
            ms(med([r["p50"] for r in x])), ms(med([r["p99"] for r in x])),
            sum(r["errors"] for r in c), min(loads), max(loads)))
    print()
    print("| case | file log | p50 at %d / at 1,000 | p99 at %d / at 1,000 "
          "| CPU us per request at 1,000 | at %d | ratio |" % (big, big, big))
    print("|---|---|---:|---:|---:|---:|---:|")
    for kind in ("renew", "take"):
        for logging in (False, True):
            a, b = summary.get((kind, 1000, logging)), summary.get((kind, big, logging))
            if a and b:
                print("| %s | %s | %.2f | %.2f | %.1f | %.1f | %.2f |" % (
                    kind, "on" if logging else "off", b["p50"] / a["p50"],
                    b["p99"] / a["p99"], a["cpu_us"], b["cpu_us"],
                    b["cpu_us"] / a["cpu_us"]))
    print()
    print("| fact | value |")
    print("|---|---|")
    for k, v in facts.items():
        print("| %s | %s |" % (k, v))
    try:
        per = (int(facts["rss_kb_idle_%d-false" % big]) -
               int(facts["rss_kb_0"])) * 1024 / big
        print("| resident bytes per live lease (idle after restore, log off) | %.0f |" % per)
        per = (int(facts["rss_kb_after_%d-false" % big]) -
               int(facts["rss_kb_0"])) * 1024 / big
        print("| resident bytes per live lease (after the load runs, log off) | %.0f |" % per)
    except (KeyError, ValueError):
        pass


if __name__ == "__main__":
    main()
