#!/usr/bin/env python3
"""S1F1 W / S1F2 round trips per second over 127.0.0.1: through the C
functions (session_bench's BM_SessionRoundTripS1F1/window:0, callbacks on the
drivers' threads), through tolva.Session, and through tolva.aio.Session from
an asyncio event loop, taken in turn in each run, so that the ratios to the
C figure compare like with like on a busy machine. In every case the
equipment answers from its callback on a driver thread; only the host's side
differs.

    python3 python/bench/roundtrip_bench.py [--seconds 3] [--runs 3]
        [--session-bench build/bench/session_bench]

Goals: the sync session at least 1/3 of the C rate, asyncio at least 1/4.
Each face's share of the C figure is given by rate (round trips per second)
and by median round trip: on a busy machine the rates swing with the stalls
of a few round trips, the medians much less.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Dict, List, Tuple

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from tolva import HSMS_ACTIVE_MODE, Message, Session, aio  # noqa: E402

Figures = Dict[str, float]


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


def figures(samples: List[float], elapsed: float) -> Figures:
    return {"round_trips_per_s": len(samples) / elapsed,
            "median_round_trip_us": statistics.median(samples) * 1e6}


def answer(session: Session, message: Message) -> None:
    session.reply(message)


def equipment(port: int) -> Session:
    return Session(local_ip="127.0.0.1", local_port=port, on_message=answer)


def sync_round_trips(seconds: float) -> Figures:
    port = free_port()
    with equipment(port), Session(mode=HSMS_ACTIVE_MODE, remote_ip="127.0.0.1",
                                  remote_port=port) as host:
        if not host.wait_connected(10):
            raise SystemExit("no link")
        for _ in range(200):  # warm up
            host.request(1, 1)
        samples = []
        clock = time.perf_counter
        started = clock()
        end = started + seconds
        while True:
            t = clock()
            if t >= end:
                break
            host.request(1, 1)
            samples.append(clock() - t)
        return figures(samples, clock() - started)


def asyncio_round_trips(seconds: float) -> Figures:
    port = free_port()

    async def measure() -> Figures:
        async with aio.Session(mode=HSMS_ACTIVE_MODE, remote_ip="127.0.0.1",
                               remote_port=port) as host:
            if not await host.wait_connected(10):
                raise SystemExit("no link")
            for _ in range(200):
                await host.request(1, 1)
            samples = []
            clock = time.perf_counter
            started = clock()
            end = started + seconds
            while True:
                t = clock()
                if t >= end:
                    break
                await host.request(1, 1)
                samples.append(clock() - t)
            return figures(samples, clock() - started)

    with equipment(port):
        return asyncio.run(measure())


def c_round_trips(program: str, seconds: float) -> Figures:
    out = subprocess.run(
        [program, "--benchmark_filter=BM_SessionRoundTripS1F1/window:0",
         f"--benchmark_min_time={seconds}", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    run = json.loads(out)["benchmarks"][0]
    return {"round_trips_per_s": run["round_trips_per_s"],
            "median_round_trip_us": run["median_round_trip_us"]}


def main() -> None:
    root = Path(__file__).resolve().parent.parent.parent
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--session-bench", default=str(
        root / os.environ.get("TOLVA_BUILD_DIR", "build") / "bench" / "session_bench"))
    args = parser.parse_args()
    if not os.path.exists(args.session_bench):
        raise SystemExit(f"{args.session_bench} is not built: build the benchmarks first")

    faces: List[Tuple[str, Callable[[], Figures], float]] = [
        ("C Tolva_ functions", lambda: c_round_trips(args.session_bench, args.seconds), 1.0),
        ("Python tolva.Session", lambda: sync_round_trips(args.seconds), 1 / 3),
        ("Python tolva.aio.Session", lambda: asyncio_round_trips(args.seconds), 1 / 4),
    ]
    by_rate: Dict[str, List[float]] = {name: [] for name, _, _ in faces}
    by_median: Dict[str, List[float]] = {name: [] for name, _, _ in faces}
    print(f"{'S1F1 W / S1F2 over 127.0.0.1':28} {'round trips/s':>14} {'median us':>10} "
          f"{'share by rate':>14} {'by median':>10}")
    for run in range(1, args.runs + 1):
        print(f"run {run}")
        c: Figures = {}
        for name, measure, _ in faces:
            r = measure()
            c = c or r
            by_rate[name].append(r["round_trips_per_s"] / c["round_trips_per_s"])
            by_median[name].append(c["median_round_trip_us"] / r["median_round_trip_us"])
            print(f"  {name:26} {r['round_trips_per_s']:14.0f} "
                  f"{r['median_round_trip_us']:10.1f} {by_rate[name][-1]:14.2f} "
                  f"{by_median[name][-1]:10.2f}")
    print(f"share of the C figure, median of the runs: {'by rate':>8} {'by median':>10} (goal)")
    for name, _, goal in faces[1:]:
        rate, median = statistics.median(by_rate[name]), statistics.median(by_median[name])
        print(f"  {name:40} {rate:8.2f} {median:10.2f} ({goal:.2f})")


if __name__ == "__main__":
    main()
