"""Turns busport_bench's JSON output (medians of repetitions) and
bench/instructions' figures into the goals tables, printed and written as
Markdown, and into the chart of delivery cost against registered addresses
and of request/reply latencies.

Usage: report.py RESULTS.json --cores N --compiler TEXT [--instructions FIGURES.json]
                 --markdown OUT.md --chart OUT.png --nats-chart OUT.png
"""
import argparse
import json
import os
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_medians(path):
    with open(path) as handle:
        data = json.load(handle)
    medians = {}
    for run in data["benchmarks"]:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        entry = dict(run)
        entry["ns"] = run["real_time"] * UNIT_NS[run["time_unit"]]
        medians[run["run_name"]] = entry
    return data["context"], medians


def fmt_time(ns):
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.2f us" % (ns / 1e3)
    return "%.1f ns" % ns


class Table:
    def __init__(self, medians, cores):
        self.medians = medians
        self.cores = cores
        self.rows = []

    def time(self, name):
        run = self.medians.get(name)
        return None if run is None else run["ns"]

    def add(self, case, name, other, other_label, goal_text, check, skip_reason=None, value=None,
            other_value=None, show=fmt_time):
        """One row: `name` against `other`, ratio name/other, goal met when check(ratio)."""
        mine = value if value is not None else self.time(name)
        theirs = other_value if other_value is not None else (self.time(other) if other else None)
        if mine is None or (other and theirs is None):
            self.rows.append([case, "-", other_label, "-", "-", goal_text,
                              "skipped: " + (skip_reason or "not in this run")])
            return
        ratio = None if theirs is None else mine / theirs
        if check is None:
            verdict = "no goal"
        elif check(ratio if ratio is not None else mine):
            verdict = "met"
        else:
            verdict = "not met"
        self.rows.append([case, show(mine), other_label, "-" if theirs is None else show(theirs),
                          "-" if ratio is None else "%.2f" % ratio, goal_text, verdict])

    def markdown(self):
        header = ["case", "busport (median)", "baseline / peer", "its median", "ratio", "goal", "result"]
        lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        for row in self.rows:
            lines.append("| " + " | ".join(row) + " |")
        return "\n".join(lines)


def build_table(medians, cores):
    t = Table(medians, cores)
    no_signals2 = "Boost.Signals2 not compiled in"
    no_zmq = "ZeroMQ not compiled in"
    t.add("1 delivery, 1 callback", "BM_Delivery_Busport/1", "BM_Delivery_IdealSink", "ideal sink, no lookup",
          "<= 1.15", lambda r: r <= 1.15)
    t.add("1 delivery, 1 callback", "BM_Delivery_Busport/1", "BM_Delivery_Signals2/1", "Signals2, 1 slot",
          "<= 0.5", lambda r: r <= 0.5, no_signals2)
    t.add("1 delivery, 1 callback", "BM_Delivery_Busport/1", "BM_Delivery_Floor/1", "copy-and-call floor",
          "-", None)
    t.add("1 delivery, 4 callbacks", "BM_Delivery_Busport/4", "BM_Delivery_Floor/4", "copy-and-call floor",
          "-", None)
    t.add("1 delivery, 4 callbacks", "BM_Delivery_Busport/4", "BM_Delivery_Signals2/4", "Signals2, 4 slots",
          "-", None, no_signals2)
    allocs = medians.get("BM_Delivery_Busport/1", {}).get("allocs_per_op")
    t.add("1 heap allocations per delivery", "BM_Delivery_Busport/1", None, "-", "0",
          lambda n: n == 0, value=allocs, show=lambda n: "%.2f" % n)
    t.add("2 lookup, 1,000 addresses", "BM_Delivery_Addresses/1000", "BM_Delivery_Addresses/10",
          "10 addresses", "-", None)
    t.add("2 lookup, 100,000 addresses", "BM_Delivery_Addresses/100000", "BM_Delivery_Addresses/10",
          "10 addresses", "<= 1.5", lambda r: r <= 1.5)
    t.add("2 lookup, 100,000 addresses, each in turn (cold)", "BM_Delivery_AddressesCold/100000",
          "BM_Delivery_AddressesCold/10", "10 addresses in turn", "-", None)
    t.add("2 lookup, 20,000 crafted classes", "BM_Delivery_Crafted/20000", "BM_Delivery_Crafted/10",
          "10 crafted classes", "<= 1.5", lambda r: r <= 1.5)
    t.add("2 lookup, 8 classes of one length", "BM_Delivery_SameLength/8", "BM_Delivery_Busport/1",
          "case 1, 1 class", "-", None)
    t.add("3 hub publish, 1 callback", "BM_Delivery_Hub", "BM_Delivery_Signals2/1", "Signals2, 1 slot",
          "<= 1.0", lambda r: r <= 1.0, no_signals2)
    t.add("3 hub publish, 1 callback", "BM_Delivery_Hub", "BM_Delivery_Busport/1", "case 1, 1 callback",
          "-", None)
    t.add("3 hub publish, 1 callback, hot topic", "BM_Delivery_HubHot", "BM_Delivery_Hub", "ordinary topic",
          "-", None)
    t.add("4 request, same thread", "BM_Request_SameThread", "BM_Request_ZmqInproc/real_time",
          "ZeroMQ inproc REQ/REP", "<= 0.05 (20 x faster)", lambda r: r <= 0.05, no_zmq)
    t.add("5 request, across threads", "BM_Request_CrossThread/real_time", "BM_Request_PingPong/real_time",
          "mutex + cv ping-pong", "<= 1.0", lambda r: r <= 1.0)
    t.add("5 request, across threads", "BM_Request_CrossThread/real_time", "BM_Request_ZmqInproc/real_time",
          "ZeroMQ inproc REQ/REP", "<= 0.75", lambda r: r <= 0.75, no_zmq)

    def throughput(threads):
        run = medians.get("BM_Request_Concurrent/real_time/threads:%d" % threads)
        return None if run is None else run.get("items_per_second")

    one = throughput(1)
    for threads in (2, 4, 8):
        goal, check = "-", None
        if threads == 8:
            goal = ">= 4.5" if cores >= 8 else ">= 4.5 (needs 8 cores)"
            check = (lambda r: r >= 4.5) if cores >= 8 else None
        mine = throughput(threads)
        if mine is None or one is None:
            t.rows.append(["6 requests/s, %d threads" % threads, "-", "1 thread", "-", "-", goal,
                           "skipped: not in this run"])
            continue
        ratio = mine / one
        verdict = "no goal" if check is None else ("met" if check(ratio) else "not met")
        t.rows.append(["6 requests/s, %d threads" % threads, "%.0fk/s" % (mine / 1e3), "1 thread",
                       "%.0fk/s" % (one / 1e3), "%.2f" % ratio, goal, verdict])
    # What 8 threads that share nothing get on this machine in the same run:
    # the scaling case 6 is read against.
    ceiling_one = items_per_second(medians, "BM_Request_ConcurrencyCeiling/real_time/threads:1")
    ceiling_eight = items_per_second(medians, "BM_Request_ConcurrencyCeiling/real_time/threads:8")
    if ceiling_one and ceiling_eight:
        t.rows.append(["6 no-sharing ceiling, 8 threads", "%.0fk/s" % (ceiling_eight / 1e3), "1 thread",
                       "%.0fk/s" % (ceiling_one / 1e3), "%.2f" % (ceiling_eight / ceiling_one), "-", "no goal"])
    t.add("7 operator<, two compares", "BM_AddressLess_Busport", "BM_AddressLess_Concatenation",
          "built concatenations", "-", None)
    t.add("hub subscribe+unsubscribe, 10,000 sinks on the topic", "BM_Hub_SubscribeUnsubscribe/10000",
          "BM_Hub_SubscribeUnsubscribe/1", "1 sink on the topic", "-", None)
    add_nats_rows(t, medians)
    add_async_rows(t, medians)
    return t


def add_async_rows(t, medians):
    """Case 13: one thread with asyncSendAndWait against N threads blocked in sendAndWait."""
    for where, prefix, goal in (("in-process", "BM_Request", 0.8), ("NATS", "BM_Nats", 1.0)):
        for window in (64, 1000):
            mine = items_per_second(medians, "%s_AsyncOneThread/%d/real_time" % (prefix, window))
            for threads in (1, 8, 64):
                theirs = items_per_second(medians, "%s_BlockingThreads/real_time/threads:%d" % (prefix, threads))
                case = "13 %s requests/s, 1 async thread, %d outstanding" % (where, window)
                label = "%d thread%s blocked in sendAndWait" % (threads, "" if threads == 1 else "s")
                has_goal = threads == 8 and window == 64
                goal_text = ">= %.1f" % goal if has_goal else "-"
                if mine is None or theirs is None:
                    t.rows.append([case, "-", label, "-", "-", goal_text, "skipped: not in this run"])
                    continue
                ratio = mine / theirs
                verdict = ("met" if ratio >= goal else "not met") if has_goal else "no goal"
                t.rows.append([case, "%.1fk/s" % (mine / 1e3), label, "%.1fk/s" % (theirs / 1e3), "%.2f" % ratio,
                               goal_text, verdict])


NO_NATS = "the NATS dispatcher not built"

NATS_NOTES = """Cases 8 to 12 run against a `nats-server` on 127.0.0.1 that the benchmark starts, with a peer process on the
other end. Case 8's floor is the C client's own `natsConnection_Request` between the same two processes, answered
by a replier whose connection sends every publish at once; with the client's default settings a reply waits
for the client's flusher, about a millisecond (the second row). busport writes a request out at once (a flush)
and sends replies on a second connection that writes every publish at once; other messages wait for the
flusher, so one-way messages (case 9) are batched into few writes as the client's own are. ZeroMQ talks tcp straight between the two processes, with no broker in between: its round
trip has one hop where NATS has two. Case 9 measures what publishers can send (nobody subscribes); case 10 is the
cost of encoding a message and handing it to the client, over the hub's local delivery. Case 11 keeps 8 requesters
busy at once, each side on one connection to one responder; its p50 and p99 are over every request of the run.
Case 12 is one 64 KiB one-way message, nobody subscribed. Case 13 (its NATS rows) asks the peer's busport sink
from one thread keeping requests outstanding with `asyncSendAndWait`, whose requests wait for the client's
flusher instead of a flush each, against threads blocked in `sendAndWait`.
Every NATS case counts its traffic as it goes (`NatsDispatcher::statistics()`): per-thread slots, summed on
read, so that a publish or a delivery writes no cache line another thread writes. When the counters came, four
interleaved runs of each build (medians) showed no change beyond the runs' own spread: one-way, 1 publisher,
168.3 ns before and 167.5 ns after; 8 publishers 593 ns and 475 ns (526-733 and 463-582 across runs); 64 KiB
publish 28.2 us and 27.3 us; request 254 us and 250 us; local publish, 16 B, 247.8 ns and 244.3 ns; delivery to 1
callback 23.0 ns and 22.6 ns; and, under callgrind, 101,338 instructions per 64 KiB publish before, 101,077 to
101,544 after (the same spread as between two runs of one build). Reading the counters costs about 100 ns
(`BM_Nats_Statistics`).
"""


def add_nats_rows(t, medians):
    """Cases 8 to 12: busport across processes on NATS (NatsBench.cpp)."""
    t.add("8 NATS request across processes", "BM_Nats_RequestHelper/real_time", "BM_Nats_RequestRaw/real_time",
          "natsConnection_Request, replier sending at once", "<= 1.25", lambda r: r <= 1.25, NO_NATS)
    t.add("8 NATS request across processes", "BM_Nats_RequestHelper/real_time",
          "BM_Nats_RequestRawBuffered/real_time", "natsConnection_Request, replier with default settings",
          "-", None, NO_NATS)
    t.add("8 NATS request across processes", "BM_Nats_RequestHelper/real_time", "BM_Nats_RequestZmqTcp/real_time",
          "ZeroMQ tcp REQ/REP (no broker)", "-", None, NO_NATS + " or ZeroMQ not compiled in")

    def rate(name):
        run = medians.get(name)
        return None if run is None else run.get("items_per_second")

    for threads, goal in ((1, 0.8), (8, 1.0)):
        mine = rate("BM_Nats_OneWay/real_time/threads:%d" % threads)
        raw = rate("BM_Nats_OneWayRaw/real_time/threads:%d" % threads)
        case = "9 NATS one-way, %d publisher%s" % (threads, "" if threads == 1 else "s")
        if mine is None or raw is None:
            t.rows.append([case, "-", "natsConnection_Publish", "-", "-", ">= %.1f" % goal, "skipped: " + NO_NATS])
            continue
        ratio = mine / raw
        t.rows.append([case, "%.2fM/s" % (mine / 1e6), "natsConnection_Publish, same bytes",
                       "%.2fM/s" % (raw / 1e6), "%.2f" % ratio, ">= %.1f" % goal,
                       "met" if ratio >= goal else "not met"])
    for size, label in ((16, "16 B"), (1024, "1 KiB"), (65536, "64 KiB")):
        t.add("10 publish, local sinks only, %s payload" % label, "BM_Nats_LocalPublish/%d" % size,
              "BM_Hub_LocalPublish/%d" % size, "built-in hub", "-", None, NO_NATS)

    load, raw_load = medians.get(UNDER_LOAD), medians.get(UNDER_LOAD_RAW)
    case = "11 NATS requests, 8 requesters at once"
    if load is None or raw_load is None:
        t.rows.append([case, "-", "natsConnection_Request", "-", "-", ">= 0.8", "skipped: " + NO_NATS])
    else:
        ratio = load["items_per_second"] / raw_load["items_per_second"]
        t.rows.append([case, "%.1fk/s" % (load["items_per_second"] / 1e3),
                       "natsConnection_Request, replier sending at once",
                       "%.1fk/s" % (raw_load["items_per_second"] / 1e3), "%.2f" % ratio, ">= 0.8",
                       "met" if ratio >= 0.8 else "not met"])
        for counter, goal, check in (("p50_us", "-", None), ("p99_us", "<= 1.5", lambda r: r <= 1.5)):
            t.add("11 NATS request latency under that load, %s" % counter[:3], None, None,
                  "natsConnection_Request, " + counter[:3], goal, check, value=load[counter] * 1e3,
                  other_value=raw_load[counter] * 1e3)
    t.add("12 NATS publish, 64 KiB payload", "BM_Nats_PublishLarge/65536", "BM_Nats_PublishLargeRaw/65536",
          "natsConnection_Publish, same bytes", "-", None, NO_NATS)


UNDER_LOAD = "BM_Nats_RequestsUnderLoad/min_time:0.200/real_time"
UNDER_LOAD_RAW = "BM_Nats_RequestsUnderLoadRaw/min_time:0.200/real_time"


def ratio_of(mine, theirs):
    return None if mine is None or theirs is None else mine / theirs


def items_per_second(medians, name):
    return medians.get(name, {}).get("items_per_second")


def p99(medians, name):
    return medians.get(name, {}).get("p99_us")


# The goals of the performance round: (case, figure before the round, goal,
# check, the figure from this run's medians and instruction counts, which
# needs 8 cores). The instruction figures come from bench/instructions.
ROUND_GOALS = [
    ("adapter delivery / ideal sink, instructions", "2.70", "<= 1.6", lambda r: r <= 1.6,
     lambda m, i: ratio_of(i.get("delivery"), i.get("ideal-sink")), False),
    ("hub publish to one adapter, instructions", "628", "<= 450", lambda n: n <= 450,
     lambda m, i: i.get("hub-publish"), False),
    ("hub publish, hot topic / ordinary topic, instructions", "1.52", "<= 1.1", lambda r: r <= 1.1,
     lambda m, i: ratio_of(i.get("hub-publish-hot"), i.get("hub-publish")), False),
    ("same-thread request, instructions", "8,980", "<= 5,500", lambda n: n <= 5500,
     lambda m, i: i.get("request-same-thread"), False),
    ("subscribe+unsubscribe, 10,000 sinks on the topic / 1 sink, instructions", "70", "<= 1.5",
     lambda r: r <= 1.5,
     lambda m, i: ratio_of(i.get("subscribe-unsubscribe-10000"), i.get("subscribe-unsubscribe-1")), False),
    ("request throughput, 8 threads / 1 thread (8 CPUs)", "3.45", ">= 4.5", lambda r: r >= 4.5,
     lambda m, i: ratio_of(items_per_second(m, "BM_Request_Concurrent/real_time/threads:8"),
                           items_per_second(m, "BM_Request_Concurrent/real_time/threads:1")), True),
    ("NATS, 8 concurrent requesters, requests/s / raw client's", "0.33", ">= 0.8", lambda r: r >= 0.8,
     lambda m, i: ratio_of(items_per_second(m, UNDER_LOAD), items_per_second(m, UNDER_LOAD_RAW)), False),
    ("NATS request latency under that load, p99 / raw client's p99", "-", "<= 1.5", lambda r: r <= 1.5,
     lambda m, i: ratio_of(p99(m, UNDER_LOAD), p99(m, UNDER_LOAD_RAW)), False),
    ("NATS one-way, 8 publishers / raw", "0.82 (0.56-1.00)", ">= 1.0", lambda r: r >= 1.0,
     lambda m, i: ratio_of(items_per_second(m, "BM_Nats_OneWay/real_time/threads:8"),
                           items_per_second(m, "BM_Nats_OneWayRaw/real_time/threads:8")), False),
    ("NATS publish, 64 KiB payload, instructions / raw client's", "10.6", "<= 1.5", lambda r: r <= 1.5,
     lambda m, i: ratio_of(i.get("nats-publish-64k"), i.get("raw-publish-64k")), False),
]


def round_rows(medians, instructions, cores):
    """[case, before, goal, this run, result] for each goal of the round."""
    rows = []
    for case, before, goal, check, figure, needs_eight in ROUND_GOALS:
        value = figure(medians, instructions)
        if value is None:
            rows.append([case, before, goal, "-", "skipped: not in this run"])
            continue
        shown = "%.0f" % value if value >= 100 else "%.2f" % value
        if needs_eight and cores < 8:
            verdict = "no verdict (needs 8 cores)"
        else:
            verdict = "met" if check(value) else "not met"
        rows.append([case, before, goal, shown, verdict])
    return rows


def instruction_rows(instructions):
    """The round's goals that instruction counts alone measure: [case, figure, goal, result]."""
    return [[case, shown, goal, verdict] for case, _, goal, shown, verdict in round_rows({}, instructions, 0)
            if "instructions" in case]


def round_markdown(medians, instructions, cores):
    header = ["case", "before the round", "goal", "this run", "result"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for row in round_rows(medians, instructions, cores):
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def draw_nats_chart(medians, path):
    """Request latencies across processes, and local publish cost by size."""
    plt = pyplot()
    if plt is None:
        return False
    if "BM_Nats_RequestHelper/real_time" not in medians:
        return False
    figure, (latency, local) = plt.subplots(1, 2, figsize=(11, 4.2))
    latency_bars(latency, medians,
                 [("BM_Nats_RequestHelper/real_time", "busport\nDispatcherHelper", "tab:blue"),
                  ("BM_Nats_RequestRaw/real_time", "C client\nreplier at once", "tab:grey"),
                  ("BM_Nats_RequestRawBuffered/real_time", "C client\ndefault replier", "lightgrey"),
                  ("BM_Nats_RequestZmqTcp/real_time", "ZeroMQ tcp\nREQ/REP", "tab:orange")],
                 "%.0f", "Request/reply between two processes")

    sizes = [n for n in (16, 1024, 65536) if "BM_Nats_LocalPublish/%d" % n in medians]
    for name, label, style in (("BM_Nats_LocalPublish/%d", "NATS dispatcher", "o-"),
                               ("BM_Hub_LocalPublish/%d", "built-in hub", "s--")):
        local.plot(sizes, [medians[name % n]["ns"] / 1e3 for n in sizes], style, label=label)
    local.set_xscale("log")
    local.set_yscale("log")
    local.set_xlabel("payload bytes")
    local.set_ylabel("us per publish (median)")
    local.set_title("publish with local sinks only")
    local.legend(fontsize="small")

    figure.tight_layout()
    figure.savefig(path, dpi=100)
    return True


def pyplot():
    """matplotlib's pyplot drawing to files, or None when it is missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("report: matplotlib is missing; no chart drawn", file=sys.stderr)
        return None
    return plt


def latency_bars(axis, medians, bars, value_format, title):
    """One bar per (benchmark, label, colour) in the run, in microseconds."""
    bars = [bar for bar in bars if bar[0] in medians]
    values = [medians[name]["ns"] / 1e3 for name, _, _ in bars]
    positions = range(len(bars))
    axis.bar(positions, values, color=[colour for _, _, colour in bars])
    axis.set_xticks(list(positions))
    axis.set_xticklabels([label for _, label, _ in bars], fontsize="small")
    for x, v in zip(positions, values):
        axis.text(x, v, value_format % v, ha="center", va="bottom", fontsize="small")
    axis.set_ylabel("us per round trip (median)")
    axis.set_title(title)


def draw_chart(medians, cores, path):
    plt = pyplot()
    if plt is None:
        return False
    figure, (lookup, latency, scaling) = plt.subplots(1, 3, figsize=(15, 4.2))

    # One address is case 1 (the table scans); from 10 on the table hashes.
    delivery = {n: "BM_Delivery_Addresses/%d" % n for n in (10, 1000, 100000)}
    delivery[1] = "BM_Delivery_Busport/1"
    counts = sorted(n for n, name in delivery.items() if name in medians)
    lookup.plot(counts, [medians[delivery[n]]["ns"] for n in counts], "o-", label="busport delivery, 1 callback")
    for name, label, style in (("BM_Delivery_Floor/1", "copy-and-call floor", "--"),
                               ("BM_Delivery_IdealSink", "ideal sink, no lookup", "-."),
                               ("BM_Delivery_Signals2/1", "Signals2, 1 slot", ":")):
        if name in medians:
            lookup.axhline(medians[name]["ns"], linestyle=style, color="black" if style == ":" else "grey",
                           label=label)
    lookup.set_xscale("log")
    lookup.set_ylim(bottom=0)
    lookup.set_xlabel("registered addresses")
    lookup.set_ylabel("ns per delivery (median)")
    lookup.set_title("Delivery cost against table size")
    lookup.legend(fontsize="small")

    latency_bars(latency, medians,
                 [("BM_Request_SameThread", "busport\nsame thread", "tab:blue"),
                  ("BM_Request_CrossThread/real_time", "busport\nacross threads", "tab:blue"),
                  ("BM_Request_PingPong/real_time", "mutex + cv\nping-pong", "tab:grey"),
                  ("BM_Request_ZmqInproc/real_time", "ZeroMQ\ninproc REQ/REP", "tab:orange")],
                 "%.1f", "Request/reply latency against baselines")

    runs = [(threads, medians.get("BM_Request_Concurrent/real_time/threads:%d" % threads, {}).get("items_per_second"))
            for threads in (1, 2, 4, 8)]
    runs = [(threads, rate) for threads, rate in runs if rate is not None]
    if runs:
        threads = [n for n, _ in runs]
        scaling.plot(threads, [rate / 1e6 for _, rate in runs], "o-", label="busport, same-thread requests")
        one = dict(runs).get(1)
        if one is not None:
            scaling.plot(threads, [one * n / 1e6 for n in threads], "--", color="grey", label="linear from 1 thread")
        scaling.set_xticks(threads)
        scaling.set_ylim(bottom=0)
        scaling.legend(fontsize="small")
    scaling.set_xlabel("client threads")
    scaling.set_ylabel("million requests/s, all threads (median)")
    scaling.set_title("Case 6: concurrent requests (nproc = %d)" % cores)

    figure.tight_layout()
    figure.savefig(path, dpi=100)
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--cores", type=int, required=True)
    parser.add_argument("--compiler", required=True)
    parser.add_argument("--markdown")
    parser.add_argument("--chart")
    parser.add_argument("--nats-chart")
    parser.add_argument("--instructions", help="bench/instructions --json output")
    args = parser.parse_args()

    context, medians = load_medians(args.results)
    instructions = {}
    if args.instructions:
        with open(args.instructions) as handle:
            instructions = json.load(handle)
    table = build_table(medians, args.cores).markdown()
    print(table)
    goals = round_markdown(medians, instructions, args.cores)
    print()
    print(goals)

    if args.chart and draw_chart(medians, args.cores, args.chart):
        print("report: chart written to %s" % args.chart)
    nats_chart = args.nats_chart and draw_nats_chart(medians, args.nats_chart)
    if nats_chart:
        print("report: chart written to %s" % args.nats_chart)
    if args.markdown:
        repetitions = max((run.get("repetitions", 1) for run in medians.values()), default=1)
        with open(args.markdown, "w") as out:
            out.write("# Benchmarks\n\n")
            out.write("Written by `bench/report` from one run of `busport_bench` (the `bench` preset, an "
                      "optimised build): medians of %d repetitions run in random order, each ratio taken within the run. "
                      "See [bench/README.md](../bench/README.md) for what each case measures.\n\n"
                      % repetitions)
            out.write("Machine: `nproc` = %d (%d CPUs at %d MHz); compiler: %s.\n\n"
                      % (args.cores, context.get("num_cpus", 0), context.get("mhz_per_cpu", 0), args.compiler))
            out.write(table + "\n\n")
            out.write("## Goals of the performance round\n\n"
                      "Instruction counts are from `bench/instructions` (callgrind, the same build), "
                      "deterministic; the rest from the run above.\n\n")
            out.write(goals + "\n\n")
            if "BM_Nats_RequestHelper/real_time" in medians:
                out.write(NATS_NOTES + "\n")
            if args.chart:
                out.write("![Delivery cost against table size; request/reply latency against baselines; "
                          "concurrent requests against threads](benchmarks.png)\n")
            if nats_chart:
                out.write("\n![Request/reply between two processes over NATS; local publish cost by payload size]"
                          "(%s)\n" % os.path.basename(args.nats_chart))
        print("report: table written to %s" % args.markdown)


if __name__ == "__main__":
    main()
