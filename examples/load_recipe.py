"""Loads a recipe's preprocessor from its source text, runs it on one row and
prints the result and the source's structural hash.

    python examples/load_recipe.py RECIPE_DIR
"""

import json
import pathlib
import sys

from vornix_sdk.fast.inspect import hash_code_by_ast, load_code_from_string


def main(recipe_dir: str) -> None:
    preprocessor = pathlib.Path(recipe_dir) / "preprocessor"
    source = (preprocessor / "code.py").read_text(encoding="utf-8")
    fn_name = json.loads((preprocessor / "meta.json").read_text(encoding="utf-8"))["fn_name"]

    fn = load_code_from_string(source, fn_name)
    row = {"question": "Will it rain in Lisbon tomorrow afternoon?", "answer": "no"}
    print(f"preprocessor {fn_name!r} loaded from {preprocessor / 'code.py'}")
    print(fn(row).model_dump_json(indent=2))
    print(f"source hash (syntax tree): {hash_code_by_ast(source)}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else str(pathlib.Path(__file__).parent / "recipe"))
