"""parse_vllm_stats: whole scrapes, against the plain reading and prometheus_client's parser."""

import gc
import math
import random
import threading

import pytest
from prometheus_client.parser import text_string_to_metric_families

from support.metrics_text import describe, outcome, plain_parse_line, plain_parse_stats, server_exposition
from vornix_sdk.fast.deployment.metrics import parser
from vornix_sdk.fast.deployment.metrics.parser import Histogram, MetricValue, ModelMetrics, parse_vllm_line, \
    parse_vllm_stats

STRUCTURE = r"""
# HELP vllm:early Samples before the first type line are skipped, even malformed ones.
vllm:early{model_name="m"} 1
this is not a sample
# a comment
#TYPE vllm:x histogram
# TYPE vllm:c counter
vllm:c_total{model_name="m"} 1
vllm:c_total{model_name="m",finished_reason="stop"} 2
vllm:c_total{model_name="n"} 3
vllm:c_total 4
vllm:c_total{model_name=""} 5
vllm:c_total{} 6
vllm:c_total{other="x"} 7
# HELP vllm:g A gauge; the type stays across other families' help lines.
# TYPE  vllm:g 	 gauge
vllm:g_inf{model_name="m"} +Inf
vllm:g_minus{model_name="m"} -Inf
vllm:g_nan{model_name="m"} NaN
vllm:g_big{model_name="m"} 1_000
vllm:g_exp{model_name="m"} 1.5e-3
# HELP vllm:other Another family.
vllm:g_after_help{model_name="m"} 2
# TYPE vllm:h histogram
vllm:h_bucket{model_name="m",le="1"} 1
vllm:h_bucket{model_name="m",le="0.5"} 0
vllm:h_bucket{model_name="m",le="+Inf"} 2
vllm:h_bucket{model_name="m"} 3
vllm:h_bucket{model_name="m",le="1.0"} 4
vllm:h_count{model_name="m"} 3
vllm:h_sum{model_name="m"} 1.5
vllm:h2_sum{model_name="m"} 2.5
vllm:h2_bucket{le="1",model_name="m"} 1
vllm:h2_count{model_name="m"} 1
vllm:h3_bucket{model_name="m",le="1"} 1
vllm:h3_count{model_name="m"} 1
vllm:h4_bucket{model_name="m",le="1"} 1
vllm:h4_sum{model_name="m"} 1
vllm:h5{model_name="m"} 1
vllm:h6_bucket{model_name="n",le="1",path="/a"} 1
vllm:h6_count{model_name="n",path="/a"} 1
vllm:h6_bucket{model_name="n",le="2",path="/b"} 2
vllm:h6_count{model_name="n",path="/b"} 2
vllm:h6_sum{model_name="n",path="/b"} 3
vllm:h7_bucket{model_name="o",le="-0.0"} 1
vllm:h7_bucket{model_name="o",le="0"} 2
vllm:h7_bucket{model_name="o",le="5"} 4
vllm:h7_bucket{model_name="o",le="-Inf"} 6
vllm:h7_bucket{model_name="o",le="1_0"} 7
vllm:h7_count{model_name="o"} 7
vllm:h8_bucket{model_name="o",le="2"} 1
vllm:h8_bucket{model_name="o",le="NaN"} 2
vllm:h8_bucket{model_name="o",le="1"} 3
vllm:h8_bucket{model_name="o",le="nan"} 4
vllm:h8_bucket{model_name="o",le="0.5"} 5
vllm:h8_count{model_name="o"} 5
vllm:x_sum_count{model_name="m"} 9
vllm:y_count_sum{model_name="m"} 8
vllm:h_sum{model_name="p"} 4
# TYPE vllm:s summary
vllm:s{model_name="m",quantile="0.5"} 1
vllm:s{model_name="m",quantile="0.9"} 2
vllm:s_sum{model_name="m"} 3
# TYPE vllm:u untyped
vllm:u{model_name="m"} 1
# TYPE vllm:weird Histogram
vllm:w_count{model_name="m"} 1
# TYPEvllm:odd a b
vllm:odd{model_name="m"} 1
# TYPE vllm:h histogram
vllm:h_count{model_name="m"} 10
"""

LABELS = r"""
# TYPE vllm:lora_requests_info gauge
vllm:lora_requests_info{max_lora="4",running_lora_adapters="a,b",waiting_lora_adapters=""} 1.7e9
vllm:lora_requests_info{max_lora="4",model_name="m",running_lora_adapters="a,b",waiting_lora_adapters="c, d={e}"} 1.7e9
vllm:q{model_name="m \"quoted\" \\ back\nline",other="x"} 1
vllm:q{model_name="m",path="C:\\dir\\x",odd="\t\q"} 2
vllm:q1{model_name=""m""} 3
vllm:q2{model_name="m}"} 4
vllm:q3{model_name=m} 5
vllm:q4{model_name="m"}extra 7
vllm:q5{a=b{c,model_name="m"} 8
vllm:q6{model_name="m" 9
vllm:vllm:q7{model_name="m"} 10
vllm:q8{model_name="a",model_name="b"} 11
vllm:q9{model_name="é"} 12
vllm:q9{model_name="模型"} 13
vllm:q9{model_name="😀"} 14
# TYPE vllm:lat histogram
vllm:lat_bucket{model_name="m, n",le="0.5"} 1
vllm:lat_bucket{le="+Inf",model_name="m, n"} 2
vllm:lat_count{model_name="m, n"} 2
vllm:lat_bucket{model_name="m",le="2.5"} 1
vllm:lat_bucket{model_name="m",le="+Inf"} 1
vllm:lat_count{model_name="m"} 1
"""

# A family past the few bounds searched in turn: its bounds are indexed, where
# 0.0 and -0.0 must still be one key and each NaN a key of its own.
MANY_BOUNDS = "# TYPE vllm:wide histogram\n" + "".join(
    f'vllm:wide_bucket{{model_name="{model}",le="{bound}"}} {count}\n'
    for model, bounds in [("late", [*range(1, 41), "-0.0", "0"]), ("early", ["-0.0", *range(1, 41), "0", "1.0"]),
                          ("nan", [*range(1, 41), "nan", "0", "-0.0", "nan"])]
    for count, bound in enumerate(bounds)
) + "".join(f'vllm:wide_count{{model_name="{model}"}} 9\n' for model in ("late", "early", "nan"))

FAILURES = [
    'vllm:c{model_name="m"} 1 1700000000',
    'vllm:c{model_name="m"}  1',
    'vllm:c{model_name="m", other="x"} 1',
    "vllm:c{model_name=m x} 1",
    'vllm:c{model_name="m"}1',
    'vllm:c{model_name="m",} 1',
    'vllm:c{model_name="m",,a="b"} 1',
    'vllm:c{model_name} 1',
    'vllm:c{model_name=="m"} 1',
    'vllm:c{model_name="m"} one',
    'vllm:c{model_name="m 1',
    "# TYPE vllm:c counter extra",
    "# TYPE vllm:c",
    "# TYPE",
    "# TYPE\u2003vllm:c gauge\u2003x",
    '# TYPE vllm:h histogram\nvllm:h_bucket{model_name="m",le="big"} 1',
    '# TYPE vllm:h histogram\nvllm:h_bucket{model_name="m",le=""} 1',
    '# TYPE vllm:h histogram\nvllm:h_bucket{model_name="m",le="1 2"} 1',
]

BOUNDARIES = ["\n", "\r\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]
# Every whitespace character that does not end a line (str.strip takes them all).
BLANKS = [chr(c) for c in range(0x3001) if chr(c).isspace() and len(("a" + chr(c) + "b").splitlines()) == 1]


def same_reading(text):
    expected = outcome(plain_parse_stats, text, parser)
    assert outcome(parse_vllm_stats, text) == expected
    return expected


@pytest.mark.parametrize("text", [STRUCTURE, LABELS, MANY_BOUNDS, "", "\n\n",
                                  "# HELP x y\n# TYPE x gauge\n# only comments"],
                         ids=["structure", "labels", "many bounds", "empty", "blank", "no samples"])
def test_scrapes_read_as_the_plain_reading_reads_them(text):
    assert same_reading(text)[0] == "ok"


def test_structure_highlights():
    stats = parse_vllm_stats(STRUCTURE)
    assert list(stats.models) == ["m", "n", "o", "p"]
    m = stats.models["m"].metrics
    assert list(m) == ["counter", "gauge", "histogram", "summary", "untyped", "Histogram", "b"]
    assert m["counter"]["c_total"].value == 2.0
    assert m["gauge"]["g_big"].value == 1000.0 and math.isnan(m["gauge"]["g_nan"].value)
    assert m["gauge"]["g_after_help"].value == 2.0
    h = m["histogram"]["h"]
    assert list(h.buckets.items()) == [(0.5, 0.0), (1.0, 4.0), (math.inf, 3.0)]
    assert (h.sum, h.count) == (1.5, 10.0)  # the later _count filed again from the entry
    assert m["histogram"]["h2"].sum == 2.5 and m["histogram"]["h3"].sum == 0.0
    assert "h4" not in m["histogram"] and "h5" not in m["histogram"]
    assert m["histogram"]["x"].count == 9.0 and m["histogram"]["x"].buckets == {} and "y" not in m["histogram"]
    assert m["summary"]["s"].value == 2.0 and m["Histogram"]["w_count"].value == 1.0
    assert stats.models["p"].metrics == {}  # listed, but nothing filed
    n = stats.models["n"].metrics["histogram"]["h6"]
    assert (n.buckets, n.sum, n.count) == ({1.0: 1.0, 2.0: 2.0}, 3.0, 2.0)
    assert stats.model_dump()["models"]["n"]["metrics"]["histogram"]["h6"]["buckets"] == {"1.0": 1.0, "2.0": 2.0}


def test_zero_and_nan_bounds_behave_as_dict_keys():
    histograms = parse_vllm_stats(STRUCTURE).models["o"].metrics["histogram"]
    buckets = histograms["h7"].buckets
    assert list(buckets) == [-math.inf, 0.0, 5.0, 10.0]
    assert math.copysign(1, list(buckets)[1]) == -1 and buckets[0.0] == 2.0  # the first key, the later value
    # Each NaN is a key of its own, and the order is what the interpreter's sort makes of them.
    keys = list(histograms["h8"].buckets)
    assert sum(math.isnan(k) for k in keys) == 2 and len(keys) == 5
    # The same past the bounds searched in turn (the -0.0 bound read before or after they are indexed).
    stats = parse_vllm_stats(MANY_BOUNDS)
    late, early, nan = (stats.models[model].metrics["histogram"]["wide"].buckets for model in ("late", "early", "nan"))
    for buckets in (late, early):  # the first key (-0.0) in its ascending place, the later value
        assert list(buckets)[:2] == [0.0, 1.0] and math.copysign(1, list(buckets)[0]) == -1 and len(buckets) == 41
    assert (late[0.0], early[0.0], early[1.0]) == (41, 41, 42)
    zero = [key for key in nan if key == 0]
    assert zero == [0.0] and math.copysign(1, zero[0]) == 1 and nan[0.0] == 42
    assert sum(math.isnan(key) for key in nan) == 2 and len(nan) == 43


def test_quoted_label_values():
    stats = parse_vllm_stats(LABELS)
    assert list(stats.models) == ["m", 'm "quoted" \\ back\nline', "m}", "b", "é", "\u6a21\u578b", "\U0001F600",
                                  "m, n"]
    m = stats.models["m"].metrics["gauge"]
    assert m["lora_requests_info"].value == 1.7e9
    assert list(m) == ["lora_requests_info", "q", "q1", "q3", "q4", "q5", "q6", "q7"]
    assert list(stats.models["m}"].metrics["gauge"]) == ["q2"]  # the brace belongs to the value
    name, value, labels = parse_vllm_line(LABELS.splitlines()[3])
    assert labels == {"max_lora": "4", "model_name": "m", "running_lora_adapters": "a,b",
                      "waiting_lora_adapters": "c, d={e}"}
    assert stats.models["m, n"].metrics["histogram"]["lat"].buckets == {0.5: 1.0, math.inf: 2.0}


@pytest.mark.parametrize("line", FAILURES)
def test_a_failing_line_fails_the_scrape(line):
    text = f'# TYPE vllm:ok gauge\nvllm:ok{{model_name="m"}} 1\n{line}\nvllm:ok{{model_name="n"}} 2\n'
    result = same_reading(text)
    assert result[0] == "error" and result[1] is ValueError


@pytest.mark.parametrize("boundary", BOUNDARIES, ids=[repr(b) for b in BOUNDARIES])
def test_line_boundaries_and_blanks(boundary):
    plain = describe(parse_vllm_stats(STRUCTURE + LABELS))
    rng = random.Random(boundary)
    lines = (STRUCTURE + LABELS).splitlines()
    padded = [rng.choice(BLANKS) + line + "".join(rng.sample(BLANKS, 3)) for line in lines]
    text = boundary.join(padded)
    assert same_reading(text) == ("ok", plain)


def test_no_other_character_ends_a_line():
    characters = [chr(c) for c in range(0x110000)]
    boundaries = {c for c in characters if len(("a" + c + "b").splitlines()) == 2}
    assert boundaries == set(BOUNDARIES) - {"\r\n"}
    others = "".join(c for c in characters if c not in boundaries and c not in '"\\')
    stats = parse_vllm_stats('# TYPE vllm:g gauge\nvllm:g{model_name="' + others + '"} 1\n')
    assert list(stats.models) == [others]


# ---------------------------------------------------------------------------
# Random lines: every outcome, failures included, as the plain reading's
# ---------------------------------------------------------------------------

PIECES = ["vllm:", "x", "_bucket", "_sum", "_count", "{", "}", " ", " ", '"', '"', "\\", "\\\"", "\\n", ",", "=",
          "model_name=", 'model_name="m"', 'model_name="m,n"', "le=", 'le="0.5"', 'le="+Inf"', "1", "2.5", "+Inf",
          "NaN", "1_0", "_", "\t", "\u00e9", "\u2028", "\u00a0", "#", "# TYPE", " histogram", " gauge", "e", "-"]
SHAPES = ['vllm:x{{model_name="{m}"}} {v}', 'vllm:h_bucket{{le="{b}",model_name="{m}"}} {v}',
          'vllm:h_count{{model_name="{m}"}} {v}', 'vllm:h_sum{{model_name="{m}"}} {v}',
          "# TYPE vllm:h histogram", "# TYPE vllm:x gauge", "# HELP x y"]


def random_line(rng, wild=0.5, slips=2):
    if rng.random() < wild:
        return "".join(rng.choice(PIECES) for _ in range(rng.randint(1, 12)))
    line = rng.choice(SHAPES).format(m=rng.choice(["m", "n", "m,n", 'a\\"b']), v=rng.choice(["1", "2.5", "-Inf"]),
                                     b=rng.choice(["0.5", "1", "+Inf", "-0", "x"]))
    for _ in range(rng.randint(0, slips)):  # a small slip somewhere
        at = rng.randrange(len(line) + 1)
        line = line[:at] + rng.choice(PIECES) + line[at + rng.randint(0, 2):]
    return line


def test_random_lines_read_as_the_plain_reading_reads_them():
    rng = random.Random(20)
    for _ in range(3000):
        line = random_line(rng)
        assert outcome(parse_vllm_line, line) == outcome(plain_parse_line, line), line
    for _ in range(300):
        lines = [random_line(rng, wild=0.02, slips=rng.choice([0, 0, 0, 1])) for _ in range(rng.randint(1, 12))]
        text = "\n".join(["# TYPE vllm:x gauge"] + lines)
        same_reading(text)


# ---------------------------------------------------------------------------
# The server's exposition
# ---------------------------------------------------------------------------

MODELS = ["Qwen/Qwen2.5-0.5B-Instruct", "adapter-7", "llama"]


@pytest.mark.parametrize("lora_model_label", [True, False])
def test_server_exposition_agrees_with_prometheus_client(lora_model_label):
    text = server_exposition(MODELS, seed=5, lora_model_label=lora_model_label)
    stats = parse_vllm_stats(text)
    assert list(stats.models) == MODELS

    expected, buckets = {}, {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            model = sample.labels.get("model_name")
            if not model:
                continue
            name = sample.name.replace("vllm:", "")
            if family.type in ("counter", "gauge"):
                expected[model, family.type, name] = sample.value
            elif name.endswith("_count"):
                expected[model, "histogram", name[:-len("_count")]] = sample.value
            elif name.endswith("_bucket"):
                buckets.setdefault((model, name[:-len("_bucket")]), {})[float(sample.labels["le"])] = sample.value
    got = {(model, kind, name): record.count if kind == "histogram" else record.value
           for model, metrics in stats.models.items()
           for kind, records in metrics.metrics.items() for name, record in records.items()}
    assert got == expected
    assert {(model, name): stats.models[model].metrics["histogram"][name].buckets for model, name in buckets} == buckets
    assert any(name == "lora_requests_info" for _, _, name in got) == lora_model_label
    assert outcome(parse_vllm_stats, text) == outcome(plain_parse_stats, text, parser)
    assert stats.model_dump_json() == plain_parse_stats(text, parser).model_dump_json()


def test_records_are_those_validation_builds():
    stats = parse_vllm_stats(server_exposition(["m"], seed=1))
    for records in stats.models["m"].metrics.values():
        for record in records.values():
            cls = type(record)
            rebuilt = cls(**{name: getattr(record, name) for name in cls.model_fields})
            assert describe(record) == describe(rebuilt)
            assert record == rebuilt and record.model_fields_set == rebuilt.model_fields_set


def test_record_classes_are_looked_up_at_call_time(monkeypatch):
    class Value(MetricValue):
        pass

    class Buckets(Histogram):
        pass

    class Metrics(ModelMetrics):
        pass

    for name, cls in [("MetricValue", Value), ("Histogram", Buckets), ("ModelMetrics", Metrics)]:
        monkeypatch.setattr(parser, name, cls)
    stats = parse_vllm_stats('# TYPE c counter\nc{model_name="m"} 1\n# TYPE h histogram\nh_count{model_name="m"} 2\n')
    model = stats.models["m"]
    assert type(model) is Metrics
    assert type(model.metrics["counter"]["c"]) is Value and type(model.metrics["histogram"]["h"]) is Buckets
    assert model.metrics["histogram"]["h"].count == 2.0


def test_scrapes_in_parallel_threads():
    texts = [server_exposition([f"model-{i}"], seed=i) for i in range(4)]
    expected = [describe(parse_vllm_stats(text)) for text in texts]
    results = [None] * len(texts)

    def run(i):
        results[i] = describe(parse_vllm_stats(texts[i]))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(texts))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == expected


# ---------------------------------------------------------------------------
# The garbage collector around a scrape
# ---------------------------------------------------------------------------

COUNTER_SCRAPE = '# TYPE c counter\nc{model_name="m"} 1\n# TYPE h histogram\nh_count{model_name="m"} 2\n'


@pytest.mark.parametrize("text", [server_exposition(["m", "n"]), COUNTER_SCRAPE + "c{model_name=m} x\n"],
                         ids=["read", "refused"])
@pytest.mark.parametrize("enabled", [True, False])
def test_the_collector_is_left_as_it_was(text, enabled):
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        try:
            stats = parse_vllm_stats(text)
        except ValueError:
            stats = None
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
    if stats is not None:  # the records are tracked as any new objects are
        model = stats.models["m"]
        records = [stats, model] + [record for named in model.metrics.values() for record in named.values()]
        assert all(gc.is_tracked(record) and gc.is_tracked(record.model_fields_set) for record in records)


def test_python_code_of_rebound_record_classes_runs_with_the_collector_on(monkeypatch):
    seen = []

    class Value(MetricValue):
        def __init__(self, **fields):
            seen.append(gc.isenabled())
            super().__init__(**fields)

    monkeypatch.setattr(parser, "MetricValue", Value)
    assert gc.isenabled()
    stats = parse_vllm_stats(COUNTER_SCRAPE)
    assert seen == [True] and type(stats.models["m"].metrics["counter"]["c"]) is Value
