"""AdaptiveLogBuffer.add against its plain-Python form.

10^6 entries {"step": i} (a fresh dict each, made before timing) offered to a
buffer of max_size 2000, so that admissions, drops and thinning passes mix as
in a long run; the same entries go to the plain class below.  Each form runs
several times, taking turns; prints the best and the median time of each and
the ratio ours/plain (best and median).

    PYTHONPATH=build/stage .venv/bin/python bench/stepthin_bench.py [entries] [repeats]
"""

import math
import statistics
import sys
import time

from vornix_sdk.fast.train.stepthin import AdaptiveLogBuffer


class PlainAdaptiveLogBuffer:
    def __init__(self, max_size: int = 2000):
        self.max_size = max_size
        self.logs = []
        self.skip_factor = 1

    def add(self, log_entry: dict):
        step = log_entry.get("step", 0)
        if step % self.skip_factor != 0:
            return
        self.logs.append(log_entry)
        if len(self.logs) > self.max_size:
            self._downsample()

    def _downsample(self):
        old_size = len(self.logs)
        ratio = math.ceil(old_size / self.max_size)
        self.skip_factor *= ratio
        self.logs = [log for log in self.logs if log.get("step", 0) % self.skip_factor == 0]

    def to_list(self):
        return self.logs


def feed(cls, entries):
    buffer = cls(max_size=2000)
    start = time.perf_counter()
    for entry in entries:
        buffer.add(entry)
    elapsed = time.perf_counter() - start
    return elapsed, buffer


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    entries = [{"step": i, "loss": 0.5} for i in range(count)]
    times = {AdaptiveLogBuffer: [], PlainAdaptiveLogBuffer: []}
    kept = {}
    for _ in range(repeats):
        for cls, spent in times.items():
            elapsed, buffer = feed(cls, entries)
            spent.append(elapsed)
            kept[cls] = (buffer.skip_factor, [entry["step"] for entry in buffer.logs])
    assert kept[AdaptiveLogBuffer] == kept[PlainAdaptiveLogBuffer], "the forms differ"
    ours, plain = times[AdaptiveLogBuffer], times[PlainAdaptiveLogBuffer]
    print(f"{count} entries, max_size 2000, {repeats} runs each")
    print(f"AdaptiveLogBuffer.add   best {min(ours):.3f} s   median {statistics.median(ours):.3f} s")
    print(f"plain Python add        best {min(plain):.3f} s   median {statistics.median(plain):.3f} s")
    print(f"ratio ours/plain        best {min(ours) / min(plain):.3f}   median "
          f"{statistics.median(ours) / statistics.median(plain):.3f}")


if __name__ == "__main__":
    main()
