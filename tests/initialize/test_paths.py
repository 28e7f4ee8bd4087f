"""Layer paths of a module tree and the GPU memory clean-up."""

import gc
import weakref

import pytest
import torch
from torch import nn

from vornix_sdk.fast.train import initialize
from vornix_sdk.fast.train.initialize import get_linear_module_paths


def tree(**children):
    module = nn.Module()
    for name, child in children.items():
        module.add_module(name, child)
    return module


def two_branches():
    return tree(a=tree(x=nn.Linear(2, 2), y=nn.Linear(2, 2)), b=nn.Linear(2, 2))


def linear_with_children():
    layer = nn.Linear(2, 2)
    layer.add_module("inner", nn.Linear(2, 2))
    return tree(top=layer, after=tree(z=nn.Linear(2, 2)))


def mixed_kinds():
    return tree(
        conv1=nn.Conv1d(1, 1, 1), conv2=nn.Conv2d(1, 1, 1), embed=nn.Embedding(3, 2),
        norm=nn.LayerNorm(2), seq=nn.Sequential(nn.ReLU(), nn.Linear(2, 2)),
        sub=type("MyLinear", (nn.Linear,), {})(2, 2))


@pytest.mark.parametrize("model, kwargs, expected", [
    (nn.Module, {}, []),
    (lambda: nn.Linear(2, 2), {}, []),  # only descendants are listed
    (two_branches, {}, ["a.x", "a.y", "b"]),
    (two_branches, {"base_path": "net"}, ["net.a.x", "net.a.y", "net.b"]),
    (linear_with_children, {}, ["top", "after.z"]),
    (mixed_kinds, {}, ["conv1", "seq.1", "sub"]),
    # a pattern is a substring of the whole path, base path included
    (lambda: tree(a=tree(x=nn.Linear(2, 2)), ba=nn.Linear(2, 2), c=nn.Linear(2, 2)), {"exclude_patterns": ["a"]},
     ["c"]),
    (two_branches, {"base_path": "net", "exclude_patterns": {"net"}}, []),
    (two_branches, {"exclude_patterns": [""]}, []),
    (two_branches, {"exclude_patterns": None}, ["a.x", "a.y", "b"]),
    (two_branches, {"exclude_patterns": []}, ["a.x", "a.y", "b"]),
    (two_branches, {"exclude_patterns": set()}, ["a.x", "a.y", "b"]),
    (two_branches, {"exclude_patterns": ["y", "y"]}, ["a.x", "b"]),
    (two_branches, {"exclude_patterns": "xb"}, ["a.y"]),  # a text is the set of its characters
], ids=["no-children", "bare-linear", "pre-order", "base-path", "linear-with-children", "kinds", "sibling-ba",
        "base-path-excluded", "empty-pattern", "none", "empty-list", "empty-set", "repeated", "text-as-patterns"])
def test_linear_paths(model, kwargs, expected):
    assert get_linear_module_paths(model(), **kwargs) == expected


def test_the_paths_of_a_language_model_resolve_to_its_linear_layers():
    from support.chat_fixtures import make_causal_lm

    model = make_causal_lm(40)
    paths = get_linear_module_paths(model, exclude_patterns=["embed_tokens", "lm_head"])
    expected = [name for name, module in model.named_modules() if isinstance(module, nn.Linear) and name != "lm_head"]
    assert paths == expected and len(paths) == 14


def test_every_level_is_walked_through_the_module_global_with_its_own_set(monkeypatch):
    real = initialize.get_linear_module_paths
    calls = []

    def recorder(*args, **kwargs):
        calls.append((args[1:], kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(initialize, "get_linear_module_paths", recorder)
    assert real(two_branches(), exclude_patterns=["q"]) == ["a.x", "a.y"] + ["b"]
    assert calls == [(("a", {"q"}), {})]


@pytest.mark.parametrize("call, message", [
    (lambda: get_linear_module_paths(two_branches(), None),
     "Argument 'base_path' has incorrect type (expected str, got NoneType)"),
    (lambda: get_linear_module_paths(two_branches(), exclude_patterns=[["a"]]), "unhashable type: 'list'"),
    (lambda: get_linear_module_paths(two_branches(), exclude_patterns=[1]),
     "'in <string>' requires string as left operand, not int"),
    (lambda: get_linear_module_paths(two_branches(), "", None, 4),
     "get_linear_module_paths() takes from 1 to 3 positional arguments but 4 were given"),
])
def test_refused_arguments(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_a_pattern_that_is_no_text_is_only_tested_against_a_child():
    assert get_linear_module_paths(nn.Module(), exclude_patterns=[1]) == []


@pytest.fixture
def cuda_calls(monkeypatch):
    calls = []
    monkeypatch.setattr(gc, "collect", lambda: calls.append("collect") or 7)
    for name in ("empty_cache", "synchronize"):
        monkeypatch.setattr(torch.cuda, name, lambda name=name: calls.append(name))
    return calls


@pytest.mark.parametrize("available, expected", [
    (True, ["collect", "is_available", "empty_cache", "synchronize"]),
    (False, ["collect", "is_available"]),
])
def test_cleanup_gpu_memory(monkeypatch, cuda_calls, available, expected):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda_calls.append("is_available") or available)
    assert initialize.cleanup_gpu_memory() is None
    assert cuda_calls == expected


def test_cleanup_gpu_memory_lets_a_cuda_error_through(monkeypatch, cuda_calls):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)

    def failing():
        raise RuntimeError("CUDA error: device-side assert triggered")

    monkeypatch.setattr(torch.cuda, "synchronize", failing)
    with pytest.raises(RuntimeError, match="device-side assert"):
        initialize.cleanup_gpu_memory()
    assert cuda_calls == ["collect", "empty_cache"]


def test_cleanup_gpu_memory_without_cuda_collects_unreachable_cycles():
    class Node:
        pass

    node = Node()
    node.self = node
    ref = weakref.ref(node)
    gc.disable()
    try:
        del node
        assert ref() is not None
        initialize.cleanup_gpu_memory()
        assert ref() is None
    finally:
        gc.enable()
