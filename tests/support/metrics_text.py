"""The inference server's metrics text, for the metrics parser's tests and benchmark.

`plain_parse_line` / `plain_parse_stats`: the parser's steps written out in
plain Python with the records of the module under test, a second reader whose
results (records and errors) the native one must give exactly.

`server_exposition`: a Prometheus text exposition as the inference server
writes it, for any number of served models.

`describe`: a record tree as nested lists that keeps what a dump hides (key
types, -0.0, NaN, fields-set, member order).
"""

import math
import random

from pydantic import BaseModel

# ---------------------------------------------------------------------------
# Plain reading
# ---------------------------------------------------------------------------


def _unpack(pieces, expected):
    """`a, b, ... = pieces`, refused with the parser's wording ("need more than 1 value to unpack")."""
    if len(pieces) > expected:
        raise ValueError(f"too many values to unpack (expected {expected})")
    if len(pieces) < expected:
        raise ValueError(f"need more than {len(pieces)} value{'' if len(pieces) == 1 else 's'} to unpack")
    return pieces


def _quoted_values(line):
    """{position of an opening quote: position of its closing quote, or None}.

    Only inside the metric part's label set: a quote right after "=" opens a
    value, which runs to the next quote not escaped by a backslash (or to the
    end of the line).  The label set ends at a blank or "}" outside values.
    """
    regions = {}
    first = next((i for i, ch in enumerate(line) if ch in " {"), None)
    if first is None or line[first] != "{" or "}" in line[:first]:
        return regions
    i = first + 1
    while i < len(line) and line[i] not in " }":
        if line[i] == '"' and line[i - 1] == "=":
            j = i + 1
            while j < len(line) and line[j] != '"':
                j += 2 if line[j] == "\\" else 1
            regions[i] = j if j < len(line) else None
            i = j + 1
        else:
            i += 1
    return regions


def _inside(regions, length):
    covered = set()
    for opening, closing in regions.items():
        covered.update(range(opening, length if closing is None else closing + 1))
    return covered


def _split(line, start, end, separator, inside):
    """line[start:end] cut at every `separator` outside quoted values: (start, end) spans."""
    spans, begin = [], start
    for i in range(start, end):
        if line[i] == separator and i not in inside:
            spans.append((begin, i))
            begin = i + 1
    spans.append((begin, end))
    return spans


def _decode(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            following = text[i + 1]
            out.append({"\\": "\\", '"': '"', "n": "\n"}.get(following, "\\" + following))
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def plain_parse_line(line):
    regions = _quoted_values(line)
    inside = _inside(regions, len(line))
    (metric_start, metric_end), (value_start, value_end) = _unpack(_split(line, 0, len(line), " ", inside), 2)
    metric_part = line[metric_start:metric_end]
    value = float(line[value_start:value_end])
    if "{" not in metric_part:
        return metric_part.replace("vllm:", ""), value, {}
    brace = metric_part.index("{")
    name = metric_part[:brace].replace("vllm:", "")
    closing = [i for i in range(metric_start, metric_end) if line[i] == "}" and i not in inside]
    labels_end = closing[0] if closing else metric_end - 1
    labels = {}
    if labels_end > brace + 1:
        for pair_start, pair_end in _split(line, brace + 1, labels_end, ",", inside):
            (key_start, key_end), (raw_start, raw_end) = _unpack(_split(line, pair_start, pair_end, "=", inside), 2)
            raw = line[raw_start:raw_end]
            if raw_start in regions and regions[raw_start] == raw_end - 1:
                labels[line[key_start:key_end]] = _decode(raw[1:-1])
            else:
                labels[line[key_start:key_end]] = raw.strip('"')
    return name, value, labels


def plain_parse_stats(text, records):
    """The same scrape read by the records module `records`, step by step."""
    stats = records.VLLMStats()
    current_type = None
    histogram_data = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("# HELP"):
            continue
        if line.startswith("# TYPE"):
            _, _, _, current_type = _unpack(line.split(), 4)
            continue
        if line.startswith("#") or current_type is None:
            continue
        name, value, labels = plain_parse_line(line)
        model = labels.get("model_name")
        if not model:
            continue
        if model not in stats.models:
            stats.models[model] = records.ModelMetrics()
        model_metrics = stats.models[model]
        if current_type != "histogram":
            model_metrics.add_metric(current_type, name, records.MetricValue(value=value))
            continue
        base = name.replace("_bucket", "").replace("_sum", "").replace("_count", "")
        entry = histogram_data.setdefault(model, {}).setdefault(base, {"buckets": {}, "sum": 0})
        if name.endswith("_bucket"):
            bound = labels.get("le", "+Inf")
            entry["buckets"][float("inf") if bound == "+Inf" else float(bound)] = value
        elif name.endswith("_sum"):
            entry["sum"] = value
            filed = model_metrics.metrics.get("histogram", {}).get(base)
            if filed is not None:
                filed.sum = value
        elif name.endswith("_count"):
            record = records.Histogram(buckets=dict(sorted(entry["buckets"].items())), sum=entry["sum"], count=value)
            model_metrics.add_metric("histogram", base, record)
    return stats


def outcome(parse, *args):
    """What a call gives: ("ok", describe(result)) or ("error", type, text)."""
    try:
        result = parse(*args)
    except Exception as error:  # noqa: BLE001 - the error is the outcome
        return ("error", type(error), str(error))
    return ("ok", describe(result))


# ---------------------------------------------------------------------------
# Record trees
# ---------------------------------------------------------------------------


def describe(value):
    if isinstance(value, BaseModel):
        state = {name: object.__getattribute__(value, name)
                 for name in ("__pydantic_extra__", "__pydantic_private__", "__pydantic_fields_set__")}
        return [type(value).__name__, sorted(state.pop("__pydantic_fields_set__")), state,
                [(field, describe(v)) for field, v in value.__dict__.items()]]
    if isinstance(value, dict):
        return ["dict", [(describe(k), describe(v)) for k, v in value.items()]]
    if isinstance(value, (tuple, list)):
        return [type(value).__name__, [describe(v) for v in value]]
    if isinstance(value, float):
        return ["float", "nan" if math.isnan(value) else value.hex()]
    return [type(value).__name__, value]


# ---------------------------------------------------------------------------
# The server's exposition
# ---------------------------------------------------------------------------

LATENCY_BOUNDS = [0.001, 0.005, 0.01, 0.02, 0.04, 0.08, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 80.0]
TOKEN_BOUNDS = [1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 5000.0]

COUNTERS = ["prompt_tokens_total", "generation_tokens_total", "num_preemptions_total",
            "request_prefill_kv_computed_tokens_total"]
GAUGES = ["num_requests_running", "num_requests_waiting", "num_requests_swapped", "gpu_cache_usage_perc",
          "cpu_cache_usage_perc", "gpu_prefix_cache_hit_rate", "cpu_prefix_cache_hit_rate"]
LATENCY_HISTOGRAMS = ["time_to_first_token_seconds", "time_per_output_token_seconds", "e2e_request_latency_seconds",
                      "request_queue_time_seconds", "request_inference_time_seconds",
                      "request_prefill_time_seconds", "request_decode_time_seconds", "inter_token_latency_seconds",
                      "model_forward_time_milliseconds", "model_execute_time_milliseconds",
                      "request_time_per_output_token_seconds", "engine_sleep_time_seconds",
                      "scheduler_wait_time_seconds", "spec_decode_draft_time_seconds"]
TOKEN_HISTOGRAMS = ["request_prompt_tokens", "request_generation_tokens", "request_params_n",
                    "request_max_num_generation_tokens", "request_params_max_tokens", "iteration_tokens_total",
                    "request_params_best_of", "request_cached_tokens", "spec_decode_num_draft_tokens",
                    "spec_decode_num_accepted_tokens", "request_num_images", "prefill_batch_tokens",
                    "decode_batch_tokens"]


def _number(rng, scale):
    return repr(round(rng.uniform(0, scale), rng.choice([0, 3, 6])))


def server_exposition(models, seed=0, lora_model_label=True, adapters=("math-lora", "chat-lora")):
    """The text of /metrics for the served models `models`: counters, gauges,
    27 histograms each, and the LoRA request-info gauge listing the adapters
    comma-separated (with a `model_name` label, or as one server-wide line)."""
    rng = random.Random(seed)
    lines = []

    def family(kind, name, documentation):
        lines.append(f"# HELP vllm:{name} {documentation}")
        lines.append(f"# TYPE vllm:{name} {kind}")

    for name in COUNTERS:
        family("counter", name, f"Number of {name.replace('_', ' ')}.")
        for model in models:
            lines.append(f'vllm:{name}{{model_name="{model}"}} {_number(rng, 1e6)}')
    family("counter", "request_success_total", "Count of successfully processed requests.")
    for model in models:
        for reason in ("stop", "length", "abort"):
            lines.append(f'vllm:request_success_total{{finished_reason="{reason}",model_name="{model}"}} '
                         f"{_number(rng, 1e4)}")
    for name in GAUGES:
        family("gauge", name, f"The {name.replace('_', ' ')}.")
        for model in models:
            lines.append(f'vllm:{name}{{model_name="{model}"}} {_number(rng, 1)}')
    family("gauge", "lora_requests_info", "Running stats on lora requests.")
    running = ",".join(adapters)
    if lora_model_label:
        for model in models:
            lines.append(f'vllm:lora_requests_info{{max_lora="4",model_name="{model}",'
                         f'running_lora_adapters="{running}",waiting_lora_adapters="{adapters[0]}"}} '
                         f"1.7671e+09")
    else:
        lines.append(f'vllm:lora_requests_info{{max_lora="4",running_lora_adapters="{running}",'
                     f'waiting_lora_adapters=""}} 1.7671e+09')
    for names, bounds in ((LATENCY_HISTOGRAMS, LATENCY_BOUNDS), (TOKEN_HISTOGRAMS, TOKEN_BOUNDS)):
        for name in names:
            family("histogram", name, f"Histogram of {name.replace('_', ' ')}.")
            for model in models:
                counts = sorted(rng.randint(0, 5000) for _ in bounds)
                total = counts[-1] + rng.randint(0, 100)
                for bound, count in zip(bounds, counts):
                    lines.append(f'vllm:{name}_bucket{{le="{bound}",model_name="{model}"}} {float(count)}')
                lines.append(f'vllm:{name}_bucket{{le="+Inf",model_name="{model}"}} {float(total)}')
                lines.append(f'vllm:{name}_count{{model_name="{model}"}} {float(total)}')
                lines.append(f'vllm:{name}_sum{{model_name="{model}"}} {_number(rng, 1e5)}')
    return "\n".join(lines) + "\n"
