"""What the module binds when it loads, and that it loads without IPython."""

import inspect
import subprocess
import sys

import pytest

import vornix_sdk.fast.inspect as vi

FUNCTIONS = {
    "get_ipython_imports": ("()", "Get all imports from the IPython environment."),
    "get_full_source_with_imports": (
        "(obj)",
        "Get the complete source code including imports for both file-based and IPython code.",
    ),
    "load_code_from_string": ("(source_code, function_name)", "Load a function from a string of source code."),
    "get_function_dependencies": (
        "(tree, func_name)",
        "Given an AST and a function name, returns a set of function names that need to be included.",
    ),
    "remove_unused_imports": (
        "(tree, needed_functions)",
        "Remove unused import statements and unused symbols from imports from the AST.",
    ),
    "get_cleaned_module_source": (
        "(obj)",
        "Given a function object, return minimal source code containing:\n"
        "- The function itself\n"
        "- All local functions it depends on (recursively)\n"
        "- Module docstring (if present)\n"
        "- Necessary imports only (unused imports and symbols removed)\n"
        "\n"
        "Works with both file-based and IPython-cell-based code.\n"
        "\n"
        "Returns:\n"
        "  - file_path: str, path to the original file or '<ipython-input>'\n"
        "  - func_name: str, name of the function\n"
        "  - cleaned_code: str, the cleaned source code",
    ),
    "find_dependencies": ("(code_file)", "Extract root package names from imports in a Python file"),
    "hash_code_by_ast": ("(source_code)", "Returns a SHA256 hash of the AST (structure only) of the given source_code."),
}


def test_bindings():
    assert vi.inspect is inspect
    assert vi.Package is sys.modules["vornix_sdk.dto.preprocessor"].Package


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature_and_documentation(name):
    function = getattr(vi, name)
    signature, doc = FUNCTIONS[name]
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ == doc
    assert (function.__name__, function.__module__) == (name, "vornix_sdk.fast.inspect")


def test_no_arguments_for_the_import_lines():
    with pytest.raises(TypeError, match=r"^get_ipython_imports\(\) takes 0 positional arguments but 1 was given$"):
        vi.get_ipython_imports(None)


def run_child(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def test_loads_without_ipython():
    done = run_child(
        "import sys\n"
        "sys.modules['IPython'] = None  # every import of IPython fails\n"
        "import vornix_sdk.fast.inspect as vi\n"
        "print(vi.get_ipython_imports(), vi.find_dependencies('<ipython-input>'))\n"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "Warning: Error getting IPython imports: import of IPython halted; None in sys.modules\n"
        "Warning: Error finding dependencies: import of IPython halted; None in sys.modules\n"
        "[] []\n"
    )
