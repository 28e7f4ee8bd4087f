"""parse_vllm_line: one sample line, read with the interpreter's own rules."""

import inspect
import math

import pytest

from support.metrics_text import outcome, plain_parse_line
from vornix_sdk.fast.deployment.metrics.parser import parse_vllm_line, parse_vllm_stats

LINES = [
    ("vllm:num_requests_running 3", ("num_requests_running", 3.0, {})),
    ('vllm:prompt_tokens_total{model_name="m"} 12', ("prompt_tokens_total", 12.0, {"model_name": "m"})),
    ("vllm:vllm:xvllm:y{} 1", ("xy", 1.0, {})),
    ("vvllm:llm:x 1", ("vllm:x", 1.0, {})),  # one pass, left to right, as str.replace
    ('m{b="2",a="1",b="3"} 1', ("m", 1.0, {"b": "3", "a": "1"})),
    ("m{a=x,b=\"\"y\"\"} 1", ("m", 1.0, {"a": "x", "b": "y"})),  # unquoted: surrounding quotes go
    # a value that does not end at its closing quote, or a quote not right after "=": unquoted
    ('m{a="x"y,b=x"y",c="1"} 1', ("m", 1.0, {"a": 'x"y', "b": 'x"y', "c": "1"})),
    # quoted values: escapes decode, any other backslash stays
    (r'm{a="x\"y\\z\nw\tv"} 1', ("m", 1.0, {"a": 'x"y\\z\nw\\tv'})),
    (r'm{a="\\"} 1', ("m", 1.0, {"a": "\\"})),
    (r'm{a=x\"y} 1', ("m", 1.0, {"a": r'x\"y'})),  # unquoted: nothing decodes
    # ",", "=", "{", "}" and blanks inside quotes belong to the value
    ('m{running_lora_adapters="a,b",w="c=d {e}"} 1', ("m", 1.0, {"running_lora_adapters": "a,b", "w": "c=d {e}"})),
    ('m{a="x"}tail{b="y"} 1', ("m", 1.0, {"a": "x"})),
    ('m{a="1",b} 1', None),
    # without "}" the label set runs to the metric part's last character
    ('m{model_name="m" 1', ("m", 1.0, {"model_name": "m"})),
    ("m{a=bc 1", ("m", 1.0, {"a": "b"})),
    ("m{ 1", ("m", 1.0, {})),
    ('m}{a="b c"} 1', None),
    ("m}{a=b} 1", ("m}", 1.0, {})),  # the first "}" stands before the label set: no labels
    ("m 1\t", ("m", 1.0, {})),  # float() trims whitespace of its own
    ("m 1\r", ("m", 1.0, {})),
]


@pytest.mark.parametrize("line, expected", [case for case in LINES if case[1]])
def test_sample_lines(line, expected):
    result = parse_vllm_line(line)
    assert result == expected
    assert [type(part) for part in result] == [str, float, dict]
    assert list(result[2].items()) == list(expected[2].items())
    assert outcome(plain_parse_line, line) == outcome(parse_vllm_line, line)


@pytest.mark.parametrize("line, message", [
    ('m{model_name="m"} 1 1700000000', "too many values to unpack (expected 2)"),
    ("m  1", "too many values to unpack (expected 2)"),
    ('m{a="x", b="y"} 1', "too many values to unpack (expected 2)"),
    ("m{a=x y} 1", "too many values to unpack (expected 2)"),
    ('m{a="x"} 1 ', "too many values to unpack (expected 2)"),
    ('m{model_name="m"}1', "need more than 1 value to unpack"),
    ("", "need more than 1 value to unpack"),
    ('m{a="x 1', "need more than 1 value to unpack"),  # an open quote takes the rest of the line
    ('m{a="} 1', "need more than 1 value to unpack"),
    ('m{ a="x"} 1', "too many values to unpack (expected 2)"),
    ('m}{a="b c"} 1', "too many values to unpack (expected 2)"),  # no label set: its quotes are characters
    ('m{a="1",b} 1', "need more than 1 value to unpack"),
    ('m{a="1",} 1', "need more than 1 value to unpack"),
    ('m{a="1",,b="2"} 1', "need more than 1 value to unpack"),
    ("m{,} 1", "need more than 1 value to unpack"),
    ("m{a=b=c} 1", "too many values to unpack (expected 2)"),
    ('m{a="b"="c"} 1', "too many values to unpack (expected 2)"),
    ("m{a=1} many", "could not convert string to float: 'many'"),
    ("m{a} x", "could not convert string to float: 'x'"),  # the value is read before the labels
    ("m ", "could not convert string to float: ''"),
    ("m 1,5", "could not convert string to float: '1,5'"),
])
def test_refused_lines(line, message):
    with pytest.raises(ValueError) as error:
        parse_vllm_line(line)
    assert type(error.value) is ValueError and str(error.value) == message
    assert outcome(plain_parse_line, line) == outcome(parse_vllm_line, line)


# Texts float() reads, and texts it refuses (the refusal is float's own).
NUMBERS = ["1", "-0", "+0.0", "0.1", "5.", ".5", "1.e3", "1e5", "1E+05", "1e-5", "-1.5e-3", "00012",
           "+Inf", "-Inf", "inf", "INFINITY", "-infinity", "NaN", "nan", "-nan", "+NAN",
           "1_000", "1_000.000_1", "1e1_0", "\u0661\u0662", "\uff11.\uff15", "1\u00a0", "\u20031", "1\x0c",
           "1e400", "-1e400", "1e-400", "-1e-400", "4.9e-324", "2e-324", "2.4703282292062328e-324",
           "1.7976931348623157e308", "1.7976931348623159e308", "1e99999999999999999999", "-0.000e5",
           "0.000001e-320", "123456e-330",
           "0.1000000000000000055511151231257827021181583404541015625", "9" * 400,
           "1__000", "_1", "1_", "1_.5", "1._5", "1e_5", "in_f", "1e", "1e+", ".", "+", "-", "e5", "0x10",
           "infinit", "infinityy", "nan(1)", "1\x1f", "\x1f1", "1\x00", "1,5", "\u216b", "\u0661_\u0662", "--1", "+-1",
           "\u00b9", "1\u00b2", "1\r", "\r\n1"]  # superscripts are digits but not decimals


def read(convert):
    """("ok", the float bit for bit, NaN with its sign) or ("error", the message)."""
    try:
        value = convert()
    except ValueError as error:
        return ("error", str(error))
    return ("ok", ("nan", math.copysign(1, value)) if math.isnan(value) else value.hex())


@pytest.mark.parametrize("text", NUMBERS)
def test_values_read_as_float_reads_them(text):
    assert read(lambda: parse_vllm_line("m " + text)[1]) == read(lambda: float(text))


@pytest.mark.parametrize("text", [t for t in NUMBERS if "".join(t.splitlines()) == t])
def test_bucket_bounds_read_as_float_reads_them(text):
    payload = ("# TYPE vllm:h histogram\n"
               f'vllm:h_bucket{{model_name="m",le="{text}"}} 1\n'
               'vllm:h_count{model_name="m"} 1\n')

    def bound():
        [(key, count)] = parse_vllm_stats(payload).models["m"].metrics["histogram"]["h"].buckets.items()
        assert count == 1.0 and type(key) is float
        return key

    assert read(bound) == read(lambda: float(text))


class Text(str):
    pass


@pytest.mark.parametrize("function, parameter", [(parse_vllm_line, "line"), (parse_vllm_stats, "text")])
@pytest.mark.parametrize("value, got", [(None, "NoneType"), (b"m 1", "bytes"), (Text("m 1"), "Text"), (1, "int")])
def test_exact_text_only(function, parameter, value, got):
    with pytest.raises(TypeError) as error:
        function(value)
    assert str(error.value) == f"Argument '{parameter}' has incorrect type (expected str, got {got})"


def test_signatures_and_documentation():
    assert str(inspect.signature(parse_vllm_line)) == "(line: str) -> tuple[str, float, dict[str, str]]"
    assert str(inspect.signature(parse_vllm_stats)) == \
        "(text: str) -> vornix_sdk.fast.deployment.metrics.parser.VLLMStats"
    assert parse_vllm_line.__doc__ == "Parse a single vLLM metric line."
    assert parse_vllm_stats.__doc__ == "Parse vLLM stats text into structured format."


def test_lone_surrogates_pass_through():
    line = 'm\ud800{model_name="a\udc00b",le="\ud83d"} 1'
    assert parse_vllm_line(line) == ("m\ud800", 1.0, {"model_name": "a\udc00b", "le": "\ud83d"})
    assert list(parse_vllm_stats("# TYPE x gauge\n" + line).models) == ["a\udc00b"]
    with pytest.raises(ValueError) as error:
        parse_vllm_line("m 1\udfff")
    assert str(error.value) == "could not convert string to float: '1\\udfff'"
