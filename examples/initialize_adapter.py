"""Prepares a LoRA run directory on a tiny model, end to end, on CPU.

Saves into a temporary folder a tiny Llama built from a config (with a local chat
tokenizer), a small chat dataset and its recipe, runs `initialize_adapter` on
them, and prints the files of the run directory, the selected layers and the rank.
The folder is kept, so the run directory it prints can be looked at afterwards.

    python examples/initialize_adapter.py

The tiny inputs are built by the test suite's own chat fixtures (tests/support).
Without a GPU the stand-in loader keeps the 4-bit request but loads the model
unquantised.
"""

import os
import pathlib
import sys
import tempfile

os.environ.setdefault("HF_HUB_OFFLINE", "1")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

import torch  # noqa: E402

from support import chat_fixtures  # noqa: E402
from vornix_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs  # noqa: E402
from vornix_sdk.fast.train.initialize import initialize_adapter  # noqa: E402


def main() -> None:
    torch.set_num_threads(2)
    root = tempfile.mkdtemp(prefix="vornix-init-")
    model_path = chat_fixtures.save_causal_lm(os.path.join(root, "model"))
    dataset_path = chat_fixtures.make_saved_dataset(os.path.join(root, "dataset"), train_rows=16)
    recipe_path = chat_fixtures.make_recipe(os.path.join(root, "recipe"))

    args = AdapterArgs(rank="auto", layer_selection_percentage=0.25, dropout=0.05)
    run_id, run_dir = initialize_adapter(
        args, TrainArgs(dtype="fp32", quantization_bits=4), InitArgs(n_test_samples=16), model_path,
        dataset_path, recipe_path, run_id="example-run", run_dir=os.path.join(root, "run"))

    print(f"\nrun {run_id}: {run_dir}")
    for path in sorted(pathlib.Path(run_dir).rglob("*")):
        if path.is_file():
            print(f"  {path.relative_to(run_dir)}  ({path.stat().st_size} bytes)")
    print(f"selected layers ({len(args.target_modules)}):")
    for layer in args.target_modules:
        print(f"  {layer}")
    print(f"rank {args.rank}, alpha {args.alpha}")
    print(f"(inputs and run directory kept in {root})")


if __name__ == "__main__":
    main()
