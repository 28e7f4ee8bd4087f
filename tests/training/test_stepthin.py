"""AdaptiveLogBuffer: admission by stride, the thinning pass, exact Python arithmetic, and its refusals."""

import collections
import inspect
import math

import numpy as np
import pytest

from vornix_sdk.fast.train import stepthin
from vornix_sdk.fast.train.stepthin import AdaptiveLogBuffer


def steps(buffer):
    return [entry.get("step") for entry in buffer.logs]


def test_module_and_class():
    assert [name for name in vars(stepthin) if not name.startswith("__")] == ["math", "AdaptiveLogBuffer"]
    assert stepthin.math is math
    assert AdaptiveLogBuffer.__bases__ == (object,)
    assert [name for name in vars(AdaptiveLogBuffer) if not name.startswith("__") or name == "__init__"] == [
        "__init__", "add", "_downsample", "to_list"]
    assert str(inspect.signature(AdaptiveLogBuffer)) == "(max_size=2000)"
    assert str(inspect.signature(AdaptiveLogBuffer.add)) == "(self, log_entry)"
    assert AdaptiveLogBuffer.__doc__.startswith("\n    Manages logs with a maximum capacity `max_size`.\n\n    - ")
    assert AdaptiveLogBuffer.__doc__.endswith("\n      uniform resolution.\n    ")
    assert AdaptiveLogBuffer.add.__doc__ == "Decide whether to store this log entry based on `skip_factor`."
    assert inspect.cleandoc(AdaptiveLogBuffer._downsample.__doc__).splitlines() == [
        "Downsample ALL logs to keep a uniform resolution.", "Steps:", "1) ratio = ceil(current_size / max_size)",
        "2) skip_factor *= ratio", "3) re-sample logs so that only logs with step % skip_factor == 0 remain"]


def test_construction():
    buffer = AdaptiveLogBuffer()
    assert vars(buffer) == {"max_size": 2000, "logs": [], "skip_factor": 1}
    assert list(vars(buffer)) == ["max_size", "logs", "skip_factor"]
    assert AdaptiveLogBuffer(max_size=7).max_size == 7 and AdaptiveLogBuffer(3).max_size == 3


def test_worked_example_step_by_step():
    buffer = AdaptiveLogBuffer(max_size=4)
    expected = {  # step offered: (stored steps, stride) afterwards
        10: ([10], 1), 20: ([10, 20], 1), 30: ([10, 20, 30], 1), 40: ([10, 20, 30, 40], 1),
        50: ([10, 20, 30, 40, 50], 2),  # the pass to stride 2 removes nothing: one more than max_size
        60: ([20, 40, 60], 4), 70: ([20, 40, 60], 4), 80: ([20, 40, 60, 80], 4), 90: ([20, 40, 60, 80], 4),
        100: ([40, 80], 8),
    }
    for step, state in expected.items():
        assert buffer.add({"step": step}) is None
        assert (steps(buffer), buffer.skip_factor) == state, step


def test_overshoot_sets_the_ratio():
    buffer = AdaptiveLogBuffer(max_size=2)
    buffer.logs = [{"step": 0}] * 4  # a list past its capacity: the next admitted entry gives 5 / 2 -> 3
    buffer.add({"step": 6})
    assert buffer.skip_factor == 3 and steps(buffer) == [0, 0, 0, 0, 6]


def test_entries_are_stored_as_given_and_in_order():
    buffer = AdaptiveLogBuffer(max_size=10)
    entries = [{"step": 5, "loss": 1.0}, {"step": 5}, {"step": 3}, {"loss": 2.0}]  # equal and falling steps too
    for entry in entries:
        buffer.add(entry)
    assert all(stored is given for stored, given in zip(buffer.logs, entries, strict=True))
    entries[0]["loss"] = 9.0
    assert buffer.logs[0]["loss"] == 9.0


def test_to_list_is_the_live_list_until_a_pass_rebinds_it():
    buffer = AdaptiveLogBuffer(max_size=2)
    before = buffer.to_list()
    assert before is buffer.to_list() is buffer.logs
    for step in (1, 2):
        buffer.add({"step": step})
    assert steps(buffer) == [1, 2] and before is buffer.logs
    buffer.add({"step": 3})  # the pass to stride 2 keeps step 2 only
    after = buffer.to_list()
    assert after is not before and steps(buffer) == [2]
    assert [entry["step"] for entry in before] == [1, 2, 3]
    buffer.add({"step": 4})
    assert len(before) == 3 and after is buffer.to_list() and steps(buffer) == [2, 4]


def test_the_pass_is_reached_through_the_instance():
    passes = []

    class Counting(AdaptiveLogBuffer):
        def _downsample(self):
            passes.append(len(self.logs))

    buffer = Counting(max_size=1)
    for step in range(3):
        buffer.add({"step": step})
    assert passes == [2, 3]


def test_stepless_entries_multiply_the_stride_exactly():
    buffer = AdaptiveLogBuffer(max_size=1)
    for _ in range(25):
        buffer.add({"loss": 0.5})
    # every admitted entry past max_size multiplies the stride by the then-current length
    assert buffer.skip_factor == math.factorial(25) and type(buffer.skip_factor) is int
    assert buffer.skip_factor > 2**64 and len(buffer.logs) == 25
    buffer.add({"step": math.factorial(25) + 1})  # no multiple (in floating point it would look like one)
    buffer.add({"step": math.factorial(26)})
    assert steps(buffer)[25:] == [math.factorial(26)] and buffer.skip_factor == math.factorial(26)


def test_big_integer_steps():
    buffer = AdaptiveLogBuffer(max_size=2)
    big = 2**70
    for step in (big, big + 1, big + 2):
        buffer.add({"step": step})
    assert buffer.skip_factor == 2 and steps(buffer) == [big, big + 2]


def test_float_steps():
    buffer = AdaptiveLogBuffer(max_size=3)
    buffer.add({"step": 7.5})  # a fractional step: never a multiple, not even of 1
    assert buffer.logs == []
    for step in (1, 2, 3, 4):
        buffer.add({"step": step})
    assert buffer.skip_factor == 2
    buffer.add({"step": 10.0})
    buffer.add({"step": 7.0})
    assert steps(buffer) == [2, 4, 10.0]


def test_max_size_zero_keeps_the_entry_and_raises():
    buffer = AdaptiveLogBuffer(max_size=0)
    entry = {"step": 4}
    with pytest.raises(ZeroDivisionError):
        buffer.add(entry)
    assert buffer.logs == [entry] and buffer.skip_factor == 1


def test_a_step_without_remainder_raises_and_stores_nothing():
    buffer = AdaptiveLogBuffer()
    with pytest.raises(TypeError, match="unsupported operand"):
        buffer.add({"step": None})
    assert buffer.logs == []


class Entry(dict):
    pass


def refusal(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize("value, got", [(True, "bool"), (None, "NoneType"), (np.int64(3), "numpy.int64"),
                                        (3.0, "float"), ("3", "str")])
def test_max_size_must_be_an_integer(value, got):
    with pytest.raises(TypeError) as error:
        AdaptiveLogBuffer(max_size=value)
    assert str(error.value) == refusal("max_size", "int", got)


@pytest.mark.parametrize("value, got", [(Entry(step=1), "Entry"), (collections.OrderedDict(step=1),
                                        "collections.OrderedDict"), (None, "NoneType"), ([("step", 1)], "list")])
def test_entries_must_be_plain_mappings(value, got):
    buffer = AdaptiveLogBuffer()
    with pytest.raises(TypeError) as error:
        buffer.add(value)
    assert str(error.value) == refusal("log_entry", "dict", got)
    assert buffer.logs == []


@pytest.mark.parametrize("step, stride", [
    (-4, 2), (-3, 2), (4, -2), (5, -2), (-6, -3),
    (2**63 - 1, 7), (2**63 - 1, 2**63 - 1), (2**63, 2), (-2**63, -1), (-2**63, 2**63 - 1), (-2**63 + 1, -1),
    (12, 2**64), (2**64, 2**32), (True, 1), (3, True), (6.0, 3), (6, 3.0), (0, -1),
    # around one digit of an int (2**30): either side of the boundary, either sign
    (2**30 - 1, 3), (2**30 - 2, 2**30 - 1), (2**30 - 1, 2**30 - 1), (-(2**30 - 1), 2**30 - 1), (2**30, 2),
    (2**30, 2**30 - 1), (3 * 2**29, 2**29), (3 * 2**29 + 1, -(2**29)), (2**30 - 1, 2**30), (0, 2**30 - 1),
    (2**31 + 2, 2), (2**31, 3), (-7, 7), (7, -7), (-8, 7),
])
def test_admission_is_the_interpreter_remainder(step, stride):
    buffer = AdaptiveLogBuffer(max_size=10)
    buffer.skip_factor = stride
    buffer.add({"step": step})
    assert len(buffer.logs) == (1 if step % stride == 0 else 0)


def test_each_entry_meets_the_stride_of_its_own_buffer_as_it_is_then():
    first, second = AdaptiveLogBuffer(max_size=20), AdaptiveLogBuffer(max_size=20)
    first.skip_factor, second.skip_factor = 2, 3
    for step in range(7):
        first.add({"step": step})
        second.add({"step": step})
    first.skip_factor = 5
    for step in (8, 10):
        first.add({"step": step})
    assert steps(first) == [0, 2, 4, 6, 10] and steps(second) == [0, 3, 6]

    class Later(AdaptiveLogBuffer):
        pass

    later = Later(max_size=20)
    later.add({"step": 1})
    Later.skip_factor = property(lambda self: 2)  # the class's attribute now answers
    for step in (3, 4):
        later.add({"step": step})
    del Later.skip_factor
    later.add({"step": 5})
    del later.skip_factor
    with pytest.raises(AttributeError, match="'Later' object has no attribute 'skip_factor'"):
        later.add({"step": 6})
    assert steps(later) == [1, 4, 5]


@pytest.mark.parametrize("step", [3, 2**70, 2.5])
def test_a_zero_stride_raises_the_interpreter_error(step):
    buffer = AdaptiveLogBuffer()
    buffer.skip_factor = 0
    with pytest.raises(ZeroDivisionError) as error:
        buffer.add({"step": step})
    with pytest.raises(ZeroDivisionError) as plain:
        step % 0
    assert str(error.value) == str(plain.value) and buffer.logs == []


def test_logs_rebound_to_another_sequence_gets_its_own_append():
    appended = []

    class Recording(list):
        def append(self, entry):
            appended.append(entry)
            super().append(entry)

    buffer = AdaptiveLogBuffer(max_size=1)
    buffer.logs = Recording()
    first, second = {"step": 2}, {"step": 4}
    buffer.add(first)
    buffer.add(second)  # past max_size: the pass rebinds logs to a plain list
    assert appended == [first, second] and type(buffer.logs) is list and steps(buffer) == [2, 4]
