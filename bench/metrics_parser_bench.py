"""Reading speed of parse_vllm_stats against prometheus_client's text parser.

One scrape of an inference server serving 40 models (counters, gauges, 27
histograms and the LoRA request-info gauge each; about 1.3 MB of text), read
by:

  parse_vllm_stats (native, records included);
  prometheus_client.parser.text_string_to_metric_families (every family and
      sample drawn from its generator);
  the same steps as parse_vllm_stats written in plain Python (tests/support);

best of several runs each, the readers taking turns.  Prints the times and each reader's share of
prometheus_client's time, and, for scale, what pydantic's validated
construction of the scrape's records alone costs.  It checks first that the
native and the plain reading give the same records.

    python bench/metrics_parser_bench.py [repeats]
"""

import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

from support.metrics_text import describe, plain_parse_stats, server_exposition  # noqa: E402
from vornix_sdk.fast.deployment.metrics import parser  # noqa: E402

MODELS = 40


def best_of(readers, repeats):
    """The best time of each reader; the readers take turns, so that all of them
    run under the same load of the machine."""
    best = [float("inf")] * len(readers)
    for _ in range(repeats):
        for i, run in enumerate(readers):
            start = time.perf_counter()
            run()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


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


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    text = server_exposition([f"model-{i:02d}" for i in range(MODELS)])
    stats = parser.parse_vllm_stats(text)
    assert describe(stats) == describe(plain_parse_stats(text, parser)), "native and plain readings differ"
    build, records = validated_records(stats)

    native, prometheus, plain, validation = best_of(
        [lambda: parser.parse_vllm_stats(text), lambda: prometheus_read(text),
         lambda: plain_parse_stats(text, parser), build], repeats)

    print(f"payload: {len(text) / 1e6:.2f} MB, {text.count(chr(10))} lines, {MODELS} models, {records} records")
    print(f"parse_vllm_stats          {native * 1e3:8.2f} ms   ratio {native / prometheus:.3f}")
    print(f"prometheus_client parser  {prometheus * 1e3:8.2f} ms   ratio 1.000")
    print(f"plain Python reading      {plain * 1e3:8.2f} ms   ratio {plain / prometheus:.3f}")
    print(f"validated records alone   {validation * 1e3:8.2f} ms   ratio {validation / prometheus:.3f}")


if __name__ == "__main__":
    main()
