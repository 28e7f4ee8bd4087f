"""The metrics records: pydantic models with the fields, defaults and dumps the platform receives."""

import inspect
import json
import math
import subprocess
import sys

import pydantic
import pytest

from vornix_sdk.fast.deployment.metrics import parser
from vornix_sdk.fast.deployment.metrics.parser import Histogram, MetricValue, ModelMetrics, VLLMStats

INF = math.inf


def test_module_bindings():
    assert parser.BaseModel is pydantic.BaseModel and parser.model_serializer is pydantic.model_serializer


def test_does_not_load_without_pydantic():
    done = subprocess.run([sys.executable, "-c", (
        "import sys\n"
        "sys.modules['pydantic'] = None\n"
        "try:\n"
        "    import vornix_sdk.fast.deployment.metrics.parser\n"
        "except ImportError as error:\n"
        "    print(type(error).__name__, error)\n")], capture_output=True, text=True, timeout=60)
    assert done.stdout == "ModuleNotFoundError import of pydantic halted; None in sys.modules\n", done.stderr


@pytest.mark.parametrize("cls, doc, fields", [
    (MetricValue, "Single metric value.", ["value"]),
    (Histogram, "Histogram with buckets, sum and count.", ["buckets", "sum", "count"]),
    (ModelMetrics, "Container for metrics specific to a model.", ["metrics"]),
    (VLLMStats, "Container for vLLM metrics organized by model name.", ["models"]),
])
def test_records_are_plain_pydantic_models(cls, doc, fields):
    assert cls.__bases__ == (pydantic.BaseModel,)
    assert cls.__doc__ == doc and cls.__module__ == parser.__name__ and cls.__qualname__ == cls.__name__
    assert list(cls.model_fields) == fields
    assert cls.model_config == {}


def test_operations_are_not_fields():
    assert inspect.signature(ModelMetrics.add_metric).parameters.keys() == {"self", "metric_type", "name", "value"}
    assert ModelMetrics.add_metric.__doc__ == "Add a metric of any type to the appropriate category."
    assert ModelMetrics.add_metric.__qualname__ == "ModelMetrics.add_metric"
    assert Histogram.serialize_model.__doc__ == "Custom serializer to handle infinity values."
    assert "add_metric" not in ModelMetrics.model_fields and "serialize_model" not in Histogram.model_fields


def test_construction_validates_and_converts():
    assert type(MetricValue(value=3).value) is float
    record = Histogram(buckets={1: 2, "x": 3}, sum=0, count=True)
    assert record.buckets == {1.0: 2.0, "x": 3.0} and [type(k) for k in record.buckets] == [float, str]
    assert type(record.sum) is float and record.sum == 0.0 and record.count == 1.0
    with pytest.raises(pydantic.ValidationError):
        MetricValue(value="many")
    with pytest.raises(pydantic.ValidationError):
        Histogram(buckets={}, sum=1.0)


def test_empty_containers_are_not_shared():
    first, second = ModelMetrics(), ModelMetrics()
    assert first.metrics == {} and first.metrics is not second.metrics
    assert VLLMStats().models is not VLLMStats().models
    assert VLLMStats().model_dump() == {"models": {}}
    assert VLLMStats().model_dump_json() == '{"models":{}}'


class TaggedFloat(float):
    pass


class ShownText(str):
    def __str__(self):
        return "shown"


@pytest.mark.parametrize("buckets, dumped", [
    ({0.1: 1.0, 1.0: 2.0, INF: 3.0}, [("0.1", 1.0), ("1.0", 2.0), ("+Inf", 3.0)]),
    ({0.00001: 1.0, 10.0: 2.0, -INF: 3.0, 1e22: 4.0}, [("1e-05", 1.0), ("10.0", 2.0), ("-inf", 3.0), ("1e+22", 4.0)]),
    ({"le-x": 1.0, "+Inf": 2.0}, [("le-x", 1.0), ("+Inf", 2.0)]),
    # Keys that turn into one text: the first one's place, the later one's value.
    ({"a": 1.0, INF: 2.0, "b": 3.0, "+Inf": 4.0}, [("a", 1.0), ("+Inf", 4.0), ("b", 3.0)]),
    ({"+Inf": 1.0, INF: 2.0}, [("+Inf", 2.0)]),
    ({"0.5": 1.0, 0.5: 2.0}, [("0.5", 2.0)]),
    ({TaggedFloat(INF): 1.0, TaggedFloat(2.5): 2.0}, [("+Inf", 1.0), ("2.5", 2.0)]),
    ({ShownText("le-x"): 1.0, ShownText("+Inf"): 2.0}, [("shown", 2.0)]),  # a text subclass: str() of it
    ({}, []),
])
def test_histogram_dump_turns_bounds_into_texts(buckets, dumped):
    record = Histogram(buckets={}, sum=0, count=7)
    record.buckets = buckets  # as stored, without validation
    expected = {"buckets": dict(dumped), "sum": 0.0, "count": 7.0}
    result = record.model_dump()
    assert result == expected and list(result) == ["buckets", "sum", "count"]
    assert list(result["buckets"].items()) == dumped
    assert all(type(key) is str for key in result["buckets"])
    assert type(result["sum"]) is float
    assert record.model_dump_json() == json.dumps(expected, separators=(",", ":"))
    assert record.serialize_model() == expected


def test_nested_dumps_use_the_histogram_serialiser():
    model = ModelMetrics()
    model.add_metric("histogram", "latency", Histogram(buckets={0.5: 1.0, INF: 2.0}, sum=1.5, count=2.0))
    model.add_metric("counter", "tokens_total", MetricValue(value=10))
    stats = VLLMStats(models={"m": model})
    expected = {"models": {"m": {"metrics": {
        "histogram": {"latency": {"buckets": {"0.5": 1.0, "+Inf": 2.0}, "sum": 1.5, "count": 2.0}},
        "counter": {"tokens_total": {"value": 10.0}}}}}}
    assert stats.model_dump() == expected
    assert json.loads(stats.model_dump_json()) == expected
    assert stats.model_dump_json(indent=2).count("+Inf") == 1


def test_add_metric_files_under_type_then_name():
    model = ModelMetrics()
    first, second, third = MetricValue(value=1), MetricValue(value=2), {"value": 3.0}
    assert model.add_metric("gauge", "a", first) is None
    model.add_metric("counter", "b", second)
    model.add_metric("gauge", "c", second)
    model.add_metric("gauge", "a", third)  # replaces in place; the value is not type-tested
    assert list(model.metrics) == ["gauge", "counter"]
    assert list(model.metrics["gauge"].items()) == [("a", third), ("c", second)]
    assert model.metrics["counter"]["b"] is second
    assert model.model_fields_set == set()


class Text(str):
    pass


@pytest.mark.parametrize("metric_type, name, refused, got", [
    (None, "a", "metric_type", "NoneType"),
    ("gauge", None, "name", "NoneType"),
    (1, None, "metric_type", "int"),  # metric_type is checked first
    (Text("gauge"), "a", "metric_type", "Text"),
    ("gauge", b"a", "name", "bytes"),
])
def test_add_metric_refuses_non_text_before_anything_changes(metric_type, name, refused, got):
    model = ModelMetrics()
    with pytest.raises(TypeError) as error:
        model.add_metric(metric_type, name, MetricValue(value=1))
    assert str(error.value) == f"Argument '{refused}' has incorrect type (expected str, got {got})"
    assert model.metrics == {}
