#!/usr/bin/env python3
"""plot-bench.py - draw the reducer benchmark's ratio sweep from its JSON output.

    python3 scripts/plot-bench.py RESULTS.json PICTURE.png

RESULTS.json is what reducer_bench writes with --benchmark_out=FILE --benchmark_out_format=json.
The picture has two panels, the 8192x8192 source (256 MiB, read from memory) and the 1024x1024
one (4 MiB, in the cache). Each shows every contender's time as a multiple of the read-once sum
of its source against the ratio, from the minimum over the repetitions of that one run: this
kernel at the best instruction set and with the SSE2 ceiling, OpenCV's INTER_AREA and libyuv's
box filter (hollow where it does not average boxes).
Needs matplotlib (Debian's python3-matplotlib); without it, says so and exits 0.
"""
import json
import re
import sys

SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
# The two sources: the prefix of their cases, the read-once sum of the source, the panel's title.
SOURCES = [
    ("R", "read_once/8192x8192", "8192x8192 source (256 MiB)"),
    ("K", "read_once/1024x1024", "1024x1024 source (4 MiB, in the cache)"),
]
# Whole factors, on the source read from memory: at most 1.25 times the read-once sum.
WHOLE_TARGET = 1.25


def minimums(results):
    """Minimum seconds per call of every benchmark over its repetitions."""
    best = {}
    for run in results["benchmarks"]:
        if run.get("run_type") != "iteration" or run.get("error_occurred") or not run.get("iterations"):
            continue
        seconds = run["real_time"] * SECONDS[run["time_unit"]]
        name = run["run_name"]
        best[name] = min(seconds, best.get(name, seconds))
    return best


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("plot-bench: matplotlib not installed (python3-matplotlib); no picture", file=sys.stderr)
        return 0
    with open(argv[1], encoding="utf-8") as f:
        results = json.load(f)
    best = minimums(results)
    best_set = results.get("context", {}).get("boxreduce_best_instruction_set", "best")
    styles = {}
    for name in best:  # the best instruction set first, when it ran
        contender = name.partition("/")[2]
        if contender.endswith("_budget"):
            styles[contender] = (f"this kernel, {best_set}, the DLL's 8 vector registers", "tab:orange", "v")
        elif contender.startswith("boxReduce_") and contender != "boxReduce_sse2":
            styles[contender] = (f"this kernel, {best_set}", "tab:purple", "D")
    styles["boxReduce_sse2"] = ("this kernel, SSE2", "tab:blue", "o")
    styles["opencv"] = ("OpenCV INTER_AREA, 1 thread", "tab:red", "s")
    styles["libyuv"] = ("libyuv ARGBScale kFilterBox", "tab:green", "^")

    panels = []
    for prefix, floor_name, title in SOURCES:
        if floor_name not in best:
            continue
        floor = best[floor_name]
        sweep = re.compile("^" + prefix + r"(?P<ratio>[0-9.]+)(?P<whole>_\d+)?$")
        # contender -> {"partial": [(ratio, multiple)], "whole": [...]}
        series = {}
        for name, seconds in best.items():
            case, _, contender = name.partition("/")
            match = sweep.match(case)
            if not match:
                continue
            kind = "whole" if match["whole"] else "partial"
            series.setdefault(contender, {"partial": [], "whole": []})[kind].append(
                (float(match["ratio"]), seconds / floor))
        if "boxReduce_sse2" in series:
            panels.append((prefix, title, series))
    if not panels:
        print(f"plot-bench: no ratio cases in {argv[1]}; no picture", file=sys.stderr)
        return 1

    figure, all_axes = plt.subplots(1, len(panels), figsize=(7.0 * len(panels), 4.8), dpi=100, squeeze=False)
    for axes, (prefix, title, series) in zip(all_axes[0], panels):
        for contender, (label, colour, marker) in styles.items():
            if contender not in series:
                continue
            points = sorted(series[contender]["partial"])
            if contender == "libyuv":  # a box at 2 and 4 only; elsewhere it samples or interpolates
                boxes = [(x, y) for x, y in points if x in (2.0, 4.0)]
                others = [(x, y) for x, y in points if x not in (2.0, 4.0)]
                axes.plot([x for x, _ in boxes], [y for _, y in boxes], color=colour, marker=marker, label=label,
                          linewidth=1.2, markersize=5)
                axes.plot([x for x, _ in others], [y for _, y in others], color=colour, marker=marker,
                          markerfacecolor="none", markersize=5, linestyle="none", label="libyuv, not a box there")
            else:
                axes.plot([x for x, _ in points], [y for _, y in points], color=colour, marker=marker, label=label,
                          linewidth=1.2, markersize=5)
            for x, y in series[contender]["whole"]:
                axes.plot([x], [y], marker=marker, color=colour, markerfacecolor="none", markersize=9,
                          linestyle="none")
        ratios = sorted({x for s in series.values() for x, _ in s["partial"]})
        if prefix == "R":
            whole = [x for x in ratios if x == int(x) and x >= 2]
            axes.plot(whole, [WHOLE_TARGET] * len(whole), linestyle="none", marker="_", markersize=14,
                      color="grey", label="target, whole factors")
        axes.axhline(1.0, color="black", linewidth=0.8, linestyle=":")
        axes.set_xscale("log")
        axes.set_yscale("log")
        # Where libyuv samples a few points of a large source its figure is far below any
        # average's: such points fall off the bottom rather than squash the rest.
        axes.set_ylim(bottom=0.1)
        axes.set_xticks(ratios)
        # Neighbouring ratios lie close: every other label one line lower.
        axes.set_xticklabels([("\n" if i % 2 else "") + f"{x:g}" for i, x in enumerate(ratios)], fontsize=7.5)
        axes.minorticks_off()
        axes.set_xlabel("ratio (source pixels per destination pixel, each axis)")
        axes.set_ylabel("time / read-once sum of the source")
        axes.set_title(f"{title}: time as a multiple of reading it once", fontsize=10)
        axes.grid(True, which="major", alpha=0.3)
        axes.legend(fontsize=7.5, loc="best")
    note = ("minimum of the repetitions of one interleaved run; large hollow markers: a rectangle of the source "
            "whose size is a multiple of 3 (no partial column or row); libyuv points below 0.1 not shown")
    figure.text(0.01, 0.01, note, fontsize=6.5, color="dimgrey")
    figure.tight_layout(rect=(0, 0.03, 1, 1))
    figure.savefig(argv[2])
    print(f"plot-bench: wrote {argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
