"""Cost of one call of a function with two exact-text parameters: defined through
the interpreter glue, with plain pybind11, and as a plain Python function.

    python bench/glue_call.py        (needs the test-only modules: scripts/test or scripts/stage)
"""

import timeit

from vornix_sdk.fast._testing import glue_probe


def two_texts(a: str, b: str) -> str:
    if type(a) is not str or type(b) is not str:
        raise TypeError("expected str")
    return a


def per_call_ns(fn, number=2_000_000, repeat=5):
    times = timeit.repeat("fn('a', 'b')", globals={"fn": fn}, number=number, repeat=repeat)
    return min(times) / number * 1e9


def main():
    rows = [
        ("interpreter glue", glue_probe.two_texts),
        ("plain pybind11", glue_probe.two_texts_pybind11),
        ("plain Python", two_texts),
    ]
    costs = {name: per_call_ns(fn) for name, fn in rows}
    for name, cost in costs.items():
        print(f"{name:18s} {cost:7.1f} ns per call")
    print(f"glue / pybind11    {costs['interpreter glue'] / costs['plain pybind11']:7.2f}")


if __name__ == "__main__":
    main()
