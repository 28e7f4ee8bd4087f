"""Reading speed of parse_vllm_stats against prometheus_client's text parser.

Scrapes of an inference server serving 40, 400 and 4,000 models (counters,
gauges, 27 histograms and the LoRA request-info gauge each; about 1.3 MB of
text per 40 models), each read by:

  parse_vllm_stats (native, records included);
  prometheus_client.parser.text_string_to_metric_families (every family and
      sample drawn from its generator);
  the same steps as parse_vllm_stats written in plain Python (tests/support;
      not at 4,000 models, where one reading takes minutes);

and, for scale, pydantic's validated construction of the scrape's records
alone.  The readers take turns within each run, so that each run's ratios
(a reader's time over prometheus_client's in that run) are taken under one
load of the machine; prints each reader's times and ratios, minimum and
median over the runs.  It checks first that the native and the plain reading
give the same records.

    python bench/metrics_parser_bench.py [runs] [models ...]
"""

import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

from support.metrics_text import describe, plain_parse_stats, server_exposition  # noqa: E402
from vornix_sdk.fast.deployment.metrics import parser  # noqa: E402

MODELS = (40, 400, 4000)
PLAIN_UP_TO = 400  # models


def timed_runs(readers, runs):
    """Each reader's time in every run; the readers take turns, so that all of
    them run under the same load of the machine."""
    times = {name: [] for name in readers}
    for _ in range(runs):
        for name, run in readers.items():
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    return times


def prometheus_read(text):
    for family in text_string_to_metric_families(text):
        for _ in family.samples:
            pass


def validated_records(stats):
    """A function that builds every record of `stats` again through validation."""
    fields = [(type(record), {name: getattr(record, name) for name in type(record).model_fields})
              for model in stats.models.values() for records in model.metrics.values() for record in records.values()]

    def build():
        for cls, values in fields:
            cls(**values)
    return build, len(fields)


def measure(models, runs):
    text = server_exposition([f"model-{i:02d}" for i in range(models)])
    stats = parser.parse_vllm_stats(text)
    build, records = validated_records(stats)
    readers = {"parse_vllm_stats": lambda: parser.parse_vllm_stats(text),
               "prometheus_client parser": lambda: prometheus_read(text)}
    if models <= PLAIN_UP_TO:
        assert describe(stats) == describe(plain_parse_stats(text, parser)), "native and plain readings differ"
        readers["plain Python reading"] = lambda: plain_parse_stats(text, parser)
    readers["validated records alone"] = build
    del stats
    times = timed_runs(readers, runs)

    print(f"payload: {len(text) / 1e6:.2f} MB, {text.count(chr(10))} lines, {models} models, {records} records, "
          f"{runs} runs")
    print(f"  {'':26s} {'time min':>10s} {'median':>10s}   {'ratio min':>9s} {'median':>8s}")
    base = times["prometheus_client parser"]
    for name, spent in times.items():
        ratios = [t / b for t, b in zip(spent, base)]
        print(f"  {name:26s} {min(spent) * 1e3:7.1f} ms {statistics.median(spent) * 1e3:7.1f} ms   "
              f"{min(ratios):9.4f} {statistics.median(ratios):8.4f}")
    native = times["parse_vllm_stats"]
    print(f"  parse_vllm_stats per byte: {min(native) / len(text) * 1e9:.2f} ns (min), "
          f"{statistics.median(native) / len(text) * 1e9:.2f} ns (median)")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    sizes = [int(a) for a in sys.argv[2:]] or MODELS
    for models in sizes:
        measure(models, runs if models < 4000 else max(3, runs // 2))


if __name__ == "__main__":
    main()
