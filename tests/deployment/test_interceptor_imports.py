"""Where the module finds vLLM's request class, and what happens without it:
each case in a child interpreter with its own `vllm` tree first on sys.path."""

import subprocess
import sys
import textwrap

import pytest
from support.shift_detection import LIGHT_SENTENCE_TRANSFORMERS

REQUEST_CLASS = "class ChatCompletionRequest:\n    layout = {!r}\n"

CHILD = LIGHT_SENTENCE_TRANSFORMERS + textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    if sys.argv[2] == "hide":
        class NoVllm:
            def find_spec(self, name, path=None, target=None):
                if name == "vllm" or name.startswith("vllm."):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        sys.meta_path.insert(0, NoVllm())
    try:
        import vornix_sdk.fast.deployment.ood.interceptor as interceptor
    except ImportError as error:
        print(type(error).__name__, error.name, "|", error, "|", "vornix_sdk.fast.deployment.ood.interceptor" in sys.modules)
    else:
        print("loaded", interceptor.ChatCompletionRequest.layout,
              interceptor.ShiftDetectionRequestHandler.handle_chat_completion_request.__annotations__["request"]
              is interceptor.ChatCompletionRequest)
""")


def vllm_tree(root, layouts):
    """A `vllm` package under root with the request class in each named layout
    ("usual": vllm.entrypoints.openai.protocol, "newer": its chat_completion
    subpackage)."""
    openai = root / "vllm" / "entrypoints" / "openai"
    openai.mkdir(parents=True)
    for package in (root / "vllm", root / "vllm" / "entrypoints", openai):
        (package / "__init__.py").write_text("")
    if "usual" in layouts:
        (openai / "protocol.py").write_text(REQUEST_CLASS.format("usual"))
    if "newer" in layouts:
        (openai / "chat_completion").mkdir()
        (openai / "chat_completion" / "__init__.py").write_text("")
        (openai / "chat_completion" / "protocol.py").write_text(REQUEST_CLASS.format("newer"))
    if "broken newer" in layouts:
        (openai / "chat_completion").mkdir()
        (openai / "chat_completion" / "__init__.py").write_text("")
        (openai / "chat_completion" / "protocol.py").write_text("import vllm_missing_helper\n")
    return root


CASES = {
    "both layouts: the usual one": (["usual", "newer"], "loaded usual True"),
    "only the newer layout": (["newer"], "loaded newer True"),
    "neither layout: the usual import's error": (
        [], "ModuleNotFoundError vllm.entrypoints.openai.protocol | No module named "
            "'vllm.entrypoints.openai.protocol' | False"),
    "a newer module that fails itself": (
        ["broken newer"], "ModuleNotFoundError vllm_missing_helper | No module named 'vllm_missing_helper' | False"),
    "no vLLM at all": ("hide", "ModuleNotFoundError vllm | No module named 'vllm' | False"),
}


@pytest.mark.parametrize("layouts, printed", CASES.values(), ids=CASES.keys())
def test_request_class_layouts(tmp_path, layouts, printed):
    root = tmp_path if layouts == "hide" else vllm_tree(tmp_path, layouts)
    done = subprocess.run([sys.executable, "-c", CHILD, str(root), "hide" if layouts == "hide" else "tree"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == printed
