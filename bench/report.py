"""Prints the benchmark's tables from its per-run figures (bench/run.sh).

    report.py <results.tsv> <quick 0|1> <a MiB> <b MiB> <c MiB> "<idle at start>" "<idle at end>"

The idle figures are "VmRSS RssAnon RssFile" in KiB.
"""
import csv
import statistics
import sys

tsv, quick = sys.argv[1], sys.argv[2] == "1"
mib = {"a": float(sys.argv[3]), "b": float(sys.argv[4]), "c": float(sys.argv[5])}
idle = {"at start": sys.argv[6].split(), "after the runs": sys.argv[7].split()}
chunk_mib = {"a": 4.0, "b": 1 / 16, "c": None}
rows = list(csv.DictReader(open(tsv), delimiter="\t"))
PARTS = ("net", "sha", "write")
median = statistics.median


def runs_of(ds):
    """{candidate: {round: row}}, with the machine's limit added per round as two rows."""
    out = {}
    for r in rows:
        if r["dataset"] == ds:
            out.setdefault(r["candidate"], {})[int(r["round"])] = r
    if all(p in out for p in PARTS):
        for name, combine in (("limit: sum of parts", sum), ("limit: slowest part", max)):
            out[name] = {}
            for rnd in set.intersection(*(set(out[p]) for p in PARTS)):
                out[name][rnd] = {"wall_s": combine(float(out[p][rnd]["wall_s"]) for p in PARTS)}
    return out


def wall(res, name):
    return median(float(r["wall_s"]) for r in res[name].values())


def ratio(res, num, den):
    """Median over rounds of den's time / num's time: num's throughput relative to den's."""
    rounds = sorted(set(res[num]) & set(res[den]))
    per = [float(res[den][r]["wall_s"]) / float(res[num][r]["wall_s"]) for r in rounds]
    return (median(per), per) if per else (None, [])


def verdict(ok):
    return "not judged (--quick)" if quick else ("met" if ok else "NOT met")


def table(ds, title):
    res = runs_of(ds)
    if "bridge" not in res:
        return res
    loads = [float(r["load1"]) for c in res.values() for r in c.values() if "load1" in r]
    print(f"\n({ds}) {title}: {len(res['bridge'])} rounds, load {min(loads):.2f}-{max(loads):.2f}")
    print(f"  {'candidate':22s} {'median s':>9s} {'MiB/s':>7s} {'CPU s':>6s} {'nginx CPU s':>11s} "
          f"{'peak RSS MiB':>12s} {'bridge speed':>12s}")
    for name, rs in res.items():
        cols = [f"{wall(res, name):9.3f}", f"{mib[ds] / wall(res, name):7.0f}"]
        if "cpu_s" in next(iter(rs.values())):
            cols += [f"{median(float(r['cpu_s']) for r in rs.values()):6.2f}",
                     f"{median(float(r['nginx_cpu_s']) for r in rs.values()):11.2f}",
                     f"{max(int(r['peak_rss_kib']) for r in rs.values()) / 1024:12.1f}"]
        else:
            cols += [f"{'':6s}", f"{'':11s}", f"{'':12s}"]
        rel = "" if name == "bridge" else f"{ratio(res, 'bridge', name)[0]:.2f}x"
        print(f"  {name:22s} {' '.join(cols)} {rel:>12s}")
    return res


def judged(label, value, per, target, higher):
    ok = value >= target if higher else value <= target
    rounds = ", ".join(f"{x:.2f}" for x in per)
    print(f"  {label}: {value:.2f}x (rounds: {rounds}); target {'>=' if higher else '<='} {target}x: "
          f"{verdict(ok)}")


print("\n'bridge speed' is the other candidate's time / the bridge's time, median over rounds:"
      " above 1, the bridge is faster.")
a = table("a", f"{mib['a']:.0f} MiB in 4 files, 4 MiB chunks")
if "bridge" in a and "aria2c" in a:
    judged("bridge throughput / aria2c", *ratio(a, "bridge", "aria2c"), 1.8, True)
if "bridge" in a and "limit: sum of parts" in a:
    v, per = ratio(a, "limit: sum of parts", "bridge")
    judged("bridge time / the machine's limit (sum of parts)", v, per, 1.3, False)
    v, per = ratio(a, "limit: slowest part", "bridge")
    print(f"  bridge time / the slowest part alone: {v:.2f}x (a limit no 2-core machine reaches: "
          "the parts share its cores)")

b = table("b", f"{mib['b']:.0f} MiB in one file, 64 KiB chunks")
peers = [p for p in ("aria2c", "curl+dgst") if p in b]
if "bridge" in b and peers:
    rounds = sorted(set(b["bridge"]).intersection(*(set(b[p]) for p in peers)))
    per = [min(float(b[p][r]["wall_s"]) for p in peers) / float(b["bridge"][r]["wall_s"]) for r in rounds]
    judged("bridge throughput / the fastest verifying peer", median(per), per, 1.5, True)
if "bridge" in b and "limit: sum of parts" in b:
    v, per = ratio(b, "limit: sum of parts", "bridge")
    print(f"  bridge time / the machine's limit (sum of parts): {v:.2f}x")

c = table("c", f"{mib['c']:.0f} MiB as one whole-file job")
if "bridge" in c and "bridge" in a:
    per_byte = (wall(c, "bridge") / mib["c"]) / (wall(a, "bridge") / mib["a"])
    ok = per_byte <= 1.2
    print(f"  bridge time per byte, (c) / (a): {per_byte:.2f}x (medians); target <= 1.2x: {verdict(ok)}")

print("\nmemory")
for ds, res in (("a", a), ("b", b), ("c", c)):
    if "bridge" in res:
        peak = max(int(r["peak_rss_kib"]) for r in res["bridge"].values()) / 1024
        line = f"  ({ds}) bridge peak RSS during a run: {peak:.1f} MiB"
        if chunk_mib[ds] is not None:
            budget = 4 * chunk_mib[ds] + 20
            line += f"; 4 chunk bodies + 20 MiB = {budget:.1f} MiB"
            if ds == "a":
                line += f": {verdict(peak <= budget)}"
        print(line)
for when, figures in idle.items():
    if len(figures) == 3:
        vm, anon, file = (int(x) / 1024 for x in figures)
        line = (f"  idle bridge {when}: VmRSS {vm:.1f} MiB (anonymous {anon:.1f} MiB, "
                f"files and libraries {file:.1f} MiB)")
        if when == "at start":
            line += f"; target < 10 MiB: {verdict(vm < 10)}"
        print(line)
