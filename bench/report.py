"""Prints the benchmark's tables from its per-run figures (bench/run.sh).

    report.py <results.tsv> <quick 0|1> <a MiB> <b MiB> <c MiB> "<idle at start>" "<idle at end>" <cores>
              <plans.tsv> <datasets.tsv>

The idle figures are "VmRSS RssAnon RssFile" in KiB. datasets.tsv lists the datasets beyond a, b
and c (d over its links, b and d over TLS), one a line: name, MiB, round trip in ms (0: none), title.
"""
import csv
import statistics
import sys

tsv, quick = sys.argv[1], sys.argv[2] == "1"
mib = {"a": float(sys.argv[3]), "b": float(sys.argv[4]), "c": float(sys.argv[5])}
idle = {"at start": sys.argv[6].split(), "after the runs": sys.argv[7].split()}
cores = int(sys.argv[8])
plan_rows = list(csv.DictReader(open(sys.argv[9]), delimiter="\t"))
extra = [line.rstrip("\n").split("\t") for line in open(sys.argv[10]) if line.strip()]
for name, size, _, _ in extra:
    mib[name] = float(size)
chunk_mib = {"a": 4.0, "b": 1 / 16, "c": None}
rows = list(csv.DictReader(open(tsv), delimiter="\t"))
PARTS = ("net", "sha", "write")
median = statistics.median


def runs_of(ds):
    """{candidate: {round: row}}."""
    out = {}
    for r in rows:
        if r["dataset"] == ds:
            out.setdefault(r["candidate"], {})[int(r["round"])] = r
    return out


def work_limit(res, target=None):
    """The bridge against the work no candidate can avoid: the CPU seconds of net, sha and write
    taken in the same round, and that work spread over every core as a bound on wall time."""
    if "bridge" not in res or not all(p in res for p in PARTS):
        return
    rounds = sorted(set(res["bridge"]).intersection(*(set(res[p]) for p in PARTS)))
    work = {r: sum(float(res[p][r]["cpu_s"]) for p in PARTS) for r in rounds}
    cpu = [float(res["bridge"][r]["cpu_s"]) / work[r] for r in rounds if work[r] > 0]
    wall_ = [float(res["bridge"][r]["wall_s"]) / (work[r] / cores) for r in rounds if work[r] > 0]
    if not cpu:
        return
    print(f"  unavoidable work (net + sha + write): {median(work.values()):.2f} CPU s; "
          f"as wall time on {cores} cores: {median(work.values()) / cores:.3f} s")
    if target is None:
        rounds_ = ", ".join(f"{x:.2f}" for x in cpu)
        print(f"  bridge CPU s / the unavoidable work: {median(cpu):.2f}x (rounds: {rounds_})")
    else:
        judged("bridge CPU s / the unavoidable work", median(cpu), cpu, target, False)
    rounds_ = ", ".join(f"{x:.2f}" for x in wall_)
    print(f"  bridge wall time / (the unavoidable work / {cores} cores): {median(wall_):.2f}x (rounds: {rounds_})")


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
    judged("bridge throughput / aria2c", *ratio(a, "bridge", "aria2c"), 3.0, True)
work_limit(a, 1.1)

b = table("b", f"{mib['b']:.0f} MiB in one file, 64 KiB chunks")
peers = [p for p in ("aria2c", "curl+dgst") if p in b]
if "bridge" in b and peers:
    rounds = sorted(set(b["bridge"]).intersection(*(set(b[p]) for p in peers)))
    per = [min(float(b[p][r]["wall_s"]) for p in peers) / float(b["bridge"][r]["wall_s"]) for r in rounds]
    judged("bridge throughput / the fastest verifying peer", median(per), per, 2.5, True)
work_limit(b, 1.1)

c = table("c", f"{mib['c']:.0f} MiB as one whole-file job")
if "bridge" in c and "bridge" in a:
    per_byte = (wall(c, "bridge") / mib["c"]) / (wall(a, "bridge") / mib["a"])
    ok = per_byte <= 1.2
    print(f"  bridge time per byte, (c) / (a): {per_byte:.2f}x (medians); target <= 1.2x: {verdict(ok)}")
work_limit(c)


def plans():
    """Per plan size: the POST's reply time, the run's time and the time per chunk (medians)."""
    runs = {}
    for r in plan_rows:
        runs.setdefault((r["what"], int(r["chunks"])), []).append(r)
    if not runs:
        return
    sizes = sorted(n for what, n in runs if what == "plan")
    rounds = max(len(v) for v in runs.values())
    print(f"\n(p) plans of 1 KiB chunks: {rounds} rounds")
    print(f"  {'':8s} {'chunks':>7s} {'POST reply s':>12s} {'run s':>8s} {'ms per chunk':>12s} {'CPU s':>6s}")
    per_chunk = {}
    for (what, n), rs in sorted(runs.items(), key=lambda kv: (kv[0][0] != "plan", kv[0][1])):
        run = median(float(r["run_s"]) for r in rs)
        per_chunk[(what, n)] = [float(r["run_s"]) / n for r in sorted(rs, key=lambda r: int(r["round"]))]
        print(f"  {what:8s} {n:7d} {median(float(r['reply_s']) for r in rs):12.3f} {run:8.3f} "
              f"{run / n * 1000:12.4f} {median(float(r['cpu_s']) for r in rs):6.2f}")
    big = sizes[-1]
    reply = median(float(r["reply_s"]) for r in runs[("plan", big)])
    print(f"  POST /download of a {big}-chunk manifest, first byte to reply: {reply:.3f} s (median); "
          f"target < 0.4 s: {verdict(reply < 0.4)}")
    small = sizes[0]
    per = [b / s for b, s in zip(per_chunk[("plan", big)], per_chunk[("plan", small)])]
    judged(f"time per chunk, {big} chunks / {small} chunks", median(per), per, 1.2, False)
    if ("restart", big) in runs:
        rs = runs[("restart", big)]
        t = median(float(r["first_s"]) for r in rs)
        print(f"  restart with {big - 1} of {big} chunks on record, from the POST's first byte to its first chunk "
              f"answered by nginx: {t:.3f} s (median); target < 0.15 s: {verdict(t < 0.15)}")


plans()


def fastest_peer(res, target, what):
    peers = [p for p in ("aria2c", "curl+dgst") if p in res]
    if "bridge" not in res or not peers:
        return
    rounds = sorted(set(res["bridge"]).intersection(*(set(res[p]) for p in peers)))
    per = [min(float(res[p][r]["wall_s"]) for p in peers) / float(res["bridge"][r]["wall_s"]) for r in rounds]
    judged(f"bridge throughput / the fastest verifying peer{what}", median(per), per, target, True)


for name, _, rtt_ms, title in extra:
    res = table(name, title)
    if "bridge" not in res:
        continue
    rtt = float(rtt_ms) / 1000
    if rtt == 0:
        fastest_peer(res, 2.0, " over the same TLS")
        continue
    # Each worker asking for its next chunk only after the last one arrived: four chunks per round trip.
    bound = 4 * (64 / 1024) / rtt
    print(f"  4 sequential requests per round trip allow 4 x 64 KiB / {rtt * 1000:.0f} ms = {bound:.1f} MiB/s "
          f"({bound * 1.048576:.1f} MB/s, {mib[name] / bound:.3f} s)")
    per = [mib[name] / float(r["wall_s"]) / bound for r in res["bridge"].values()]
    judged("bridge throughput / that bound", median(per), per, 3.0, True)
    if "aria2c" in res:
        judged("bridge throughput / aria2c (whole file)", *ratio(res, "bridge", "aria2c"), 1.0, True)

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
