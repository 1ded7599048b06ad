#!/usr/bin/env python3
"""S1F1 W / S1F2 round trips per second: through tolva.Session (the equipment
answering from its on_message callback), beside the same exchange through the
C functions (session_bench's BM_SessionRoundTripS1F1/window:0, callbacks on
the drivers' threads like Session's), run in the same invocation.

    python3 python/bench/roundtrip_bench.py [--seconds 3]
        [--session-bench build/bench/session_bench]
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from tolva import HSMS_ACTIVE_MODE, Session  # noqa: E402


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def python_round_trips(seconds: float) -> dict:
    port = free_port()

    def answer(session, message):
        session.reply(message)

    with Session(local_ip="127.0.0.1", local_port=port, on_message=answer) as equipment, \
            Session(mode=HSMS_ACTIVE_MODE, remote_ip="127.0.0.1", remote_port=port) as host:
        if not (host.wait_connected(10) and equipment.wait_connected(10)):
            raise SystemExit("no link")
        for _ in range(200):  # warm up
            host.send(1, 1)
        samples = []
        end = time.perf_counter() + seconds
        started = time.perf_counter()
        while time.perf_counter() < end:
            t = time.perf_counter()
            host.send(1, 1)
            samples.append(time.perf_counter() - t)
        elapsed = time.perf_counter() - started
    return {"round_trips_per_s": len(samples) / elapsed,
            "median_round_trip_us": statistics.median(samples) * 1e6, "round_trips": len(samples)}


def c_round_trips(program: str, seconds: float) -> dict:
    out = subprocess.run(
        [program, "--benchmark_filter=BM_SessionRoundTripS1F1/window:0",
         f"--benchmark_min_time={seconds}", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    run = json.loads(out)["benchmarks"][0]
    return {"round_trips_per_s": run["round_trips_per_s"],
            "median_round_trip_us": run["median_round_trip_us"], "round_trips": run["iterations"]}


def main() -> None:
    root = Path(__file__).resolve().parent.parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--session-bench", default=str(
        root / os.environ.get("TOLVA_BUILD_DIR", "build") / "bench" / "session_bench"))
    args = parser.parse_args()
    rows = [("Python tolva.Session", python_round_trips(args.seconds))]
    if os.path.exists(args.session_bench):
        rows.append(("C Tolva_ functions", c_round_trips(args.session_bench, args.seconds)))
    else:
        print(f"({args.session_bench} not built: the C figure is left out)")
    print(f"{'S1F1 W / S1F2 over 127.0.0.1':32} {'round trips/s':>14} {'median us':>10}")
    for name, r in rows:
        print(f"{name:32} {r['round_trips_per_s']:14.0f} {r['median_round_trip_us']:10.1f}")


if __name__ == "__main__":
    main()
