"""initialize_adapter end to end: a saved tiny Llama, a saved chat dataset and its recipe become a run directory,
with the kit's stand-in loaders and the real dataset module, scorer, rank estimator, PEFT and BitsAndBytesConfig."""

import json
import logging
import math
import os
import pathlib
import types
import weakref

import pytest
import torch
from peft import PeftModel
from transformers import AutoModelForCausalLM, BitsAndBytesConfig

from vornix_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs
from vornix_sdk.fast.train import initialize
from vornix_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity
from vornix_sdk.fast.train.rank.dimgauge import EmpiricalRankEstimator4Bit

MESSAGES = [
    "[bold cyan]Detecting possible LoRA modules...[/bold cyan]",
    "[bold green]Analyzing layer sensitivity based on training data...[/bold green]",
    None,  # the selection, checked per test
    "[bold cyan]Creating a fresh run environment...[/bold cyan]",
]
RUN_FILES = {
    "init/adapter_config.json", "init/adapter_model.safetensors", "output/_vornix/config/adapter.json",
    "output/_vornix/config/train.json", "output/_vornix/scores/layer_relevance.json",
    "output/_vornix/scores/dimgauges.json"}
ESTIMATE_KEYS = ["recommended_rank", "avg_dim_ratio", "max_dim_ratio", "min_dim_ratio", "num_layers", "layers"]


class Record:
    """What the call did, in order: console lines and the calls of the loaders, the configurations, the batch loader
    and the clean-up (each recorder goes on to the real thing)."""

    def __init__(self):
        self.events = []
        self.models = []  # weak references to the loaded models, analysis model first
        self.forwards = 0  # forward passes of the analysis model
        self.fail_forward = None  # raised by the analysis model's forward when set
        self.keep = []  # strong references, where a test needs the analysis model after the call
        self.scorer_options = None
        self.scores = None
        self.analysis_alive_at_final_load = None
        self.at_save = None  # the run directory's files when the final model is saved, and the directory given

    def kinds(self):
        return [event[0] for event in self.events]

    def calls(self, kind):
        return [event[1:] for event in self.events if event[0] == kind]

    def lines(self):
        return [event[1] for event in self.events if event[0] == "print"]


@pytest.fixture
def record(monkeypatch):
    record = Record()

    class RecordingConsole:
        def __init__(self, *args, **kwargs):
            record.events.append(("Console", args, kwargs))

        def print(self, *args, **kwargs):
            assert kwargs == {}
            (text,) = args
            record.events.append(("print", text))

    def passing(name):
        real = getattr(initialize, name)

        def recorder(*args, **kwargs):
            record.events.append((name, args, kwargs))
            return real(*args, **kwargs)

        return recorder

    real_load_model = initialize.load_model

    def load_model(*args, **kwargs):
        record.events.append(("load_model", args, kwargs))
        if record.models:
            record.analysis_alive_at_final_load = record.models[0]() is not None
        handle = real_load_model(*args, **kwargs)
        if record.models:
            save_pretrained = handle.model.save_pretrained

            def saving(directory, *rest, **options):
                record.at_save = (run_files(os.path.dirname(directory)), os.path.isdir(directory), directory)
                return save_pretrained(directory, *rest, **options)

            handle.model.save_pretrained = saving
        if not record.models:
            handle.model.register_forward_pre_hook(count_forward)
            if record.keep is not None:
                record.keep.append(handle.model)
        record.models.append(weakref.ref(handle.model))
        return handle

    def count_forward(module, args):
        record.forwards += 1
        if record.fail_forward is not None:
            raise record.fail_forward

    class RecordingScorer(LayerOutputSensitivity):
        def __init__(self, *args, **kwargs):
            record.scorer_options = (args, {**kwargs, "model": weakref.ref(kwargs["model"])})
            super().__init__(*args, **kwargs)

        def compute_scores(self):
            record.scores = super().compute_scores()
            return record.scores

    monkeypatch.setattr(initialize, "Console", RecordingConsole)
    for name in ("load_empty_model", "BitsAndBytesConfig", "LoraConfig", "load_dataset", "DataLoader",
                 "cleanup_gpu_memory"):
        monkeypatch.setattr(initialize, name, passing(name))
    monkeypatch.setattr(initialize, "load_model", load_model)
    monkeypatch.setattr(initialize, "LayerOutputSensitivity", RecordingScorer)
    record.keep = None
    return record


def run(road, run_dir, args=None, train_args=None, init_args=None, dataset_path=None, run_id="run-1"):
    return initialize.initialize_adapter(
        AdapterArgs() if args is None else args, TrainArgs(dtype="fp32") if train_args is None else train_args,
        InitArgs(n_test_samples=100) if init_args is None else init_args, road.model_path,
        dataset_path or road.dataset_path, road.recipe_path, run_id, str(run_dir))


def run_files(run_dir):
    return {str(p.relative_to(run_dir)) for p in pathlib.Path(run_dir).rglob("*") if p.is_file()}


def report_text(run_dir, name):
    return (pathlib.Path(run_dir) / "output" / "_vornix" / name).read_text(encoding="utf-8")


def read_json(run_dir, name):
    return json.loads((pathlib.Path(run_dir) / "output" / "_vornix" / name).read_text(encoding="utf-8"))


def test_a_run_directory_is_prepared_from_a_base_model_a_dataset_and_a_recipe(road, tmp_path, record):
    args = AdapterArgs(rank="auto", alpha=3, layer_selection_percentage=0.5, dropout=0.1)
    train_args = TrainArgs(dtype="fp32", quantization_bits=4)
    run_id, run_dir = "run-7", str(tmp_path / "run")
    result = initialize.initialize_adapter(args, train_args, InitArgs(n_test_samples=100), road.model_path,
                                           road.dataset_path, road.recipe_path, run_id, run_dir)
    assert result == (run_id, run_dir) and result[0] is run_id and result[1] is run_dir

    # The phases in order, with GPU memory released at five points.
    assert record.kinds() == [
        "Console", "print", "load_empty_model", "cleanup_gpu_memory", "BitsAndBytesConfig", "load_model", "print",
        "load_dataset", "DataLoader", "cleanup_gpu_memory", "cleanup_gpu_memory", "cleanup_gpu_memory", "print",
        "LoraConfig", "BitsAndBytesConfig", "load_model", "print", "cleanup_gpu_memory"]
    selected = args.target_modules
    assert record.lines() == [*MESSAGES[:2],
                              f"[bold cyan]Selected 7 layers for LoRA adaptation with rank {args.rank}.[/bold cyan]",
                              MESSAGES[3]]
    assert record.forwards == 2 * 8  # both analyses see every training row once
    assert record.analysis_alive_at_final_load is False  # scorer and estimator released with the handle
    assert record.scorer_options == ((), {"model": record.models[0],
                                          "selected_layers": record.scorer_options[1]["selected_layers"],
                                          "accum_dtype": torch.float32})

    # The candidates, their scores and the selection.
    candidates = record.scorer_options[1]["selected_layers"]
    assert len(candidates) == 14 and not any("lm_head" in p or "embed" in p for p in candidates)
    scores = record.scores
    assert sorted(scores) == sorted(candidates)
    assert all(math.isfinite(s["sensitivity"]) and s["sensitivity"] > 0 for s in scores.values())
    ranked = sorted(scores, key=lambda p: scores[p]["sensitivity"], reverse=True)
    assert type(selected) is list and selected == ranked[:7]

    # The run directory.
    assert run_files(run_dir) - {"init/README.md"} == RUN_FILES
    config = pathlib.Path(run_dir, "output", "_vornix", "config")
    assert (config / "adapter.json").read_text(encoding="utf-8") == args.model_dump_json(indent=4)
    assert (config / "train.json").read_text(encoding="utf-8") == train_args.model_dump_json(indent=4)
    # Every file but the adapter is written, and "init" made, before the adapter is saved into it.
    assert record.at_save == (RUN_FILES - {"init/adapter_config.json", "init/adapter_model.safetensors"}, True,
                              os.path.join(run_dir, "init"))
    report = read_json(run_dir, "scores/layer_relevance.json")
    assert report_text(run_dir, "scores/layer_relevance.json") == json.dumps(
        {"layers": {path: {"sensitivity": metric["sensitivity"], "is_selected": path in selected}
                    for path, metric in scores.items()}}, indent=4)
    assert list(report) == ["layers"]
    assert list(report["layers"]) == list(scores) != ranked  # the scorer's order, not the ranking
    assert report["layers"] == {path: {"sensitivity": metric["sensitivity"], "is_selected": path in selected}
                                for path, metric in scores.items()}
    assert all(list(entry) == ["sensitivity", "is_selected"] for entry in report["layers"].values())
    estimate = read_json(run_dir, "scores/dimgauges.json")
    assert report_text(run_dir, "scores/dimgauges.json") == json.dumps(estimate, indent=4)
    assert list(estimate) == ESTIMATE_KEYS and sorted(estimate["layers"]) == sorted(selected)
    assert args.rank == estimate["recommended_rank"] and args.alpha == 2 * args.rank and args.dropout == 0.1

    # The fresh adapter: PEFT loads it, B starts at zero.
    lora_kwargs = record.calls("LoraConfig")[0][1]
    assert lora_kwargs == {"r": args.rank, "lora_alpha": args.alpha, "lora_dropout": 0.1,
                           "target_modules": selected, "init_lora_weights": True}
    assert lora_kwargs["target_modules"] is selected
    adapted = PeftModel.from_pretrained(AutoModelForCausalLM.from_pretrained(road.model_path),
                                        os.path.join(run_dir, "init"))
    assert adapted.peft_config["default"].r == args.rank
    assert set(adapted.peft_config["default"].target_modules) == set(selected)
    lora_b = {n: p for n, p in adapted.named_parameters() if "lora_B" in n}
    lora_a = [p for n, p in adapted.named_parameters() if "lora_A" in n]
    assert len(lora_b) == 7 and all(torch.count_nonzero(p) == 0 for p in lora_b.values())
    assert all(torch.count_nonzero(p) > 0 for p in lora_a)


@pytest.mark.parametrize("dtype, bits, expected, analysis_quantised", [
    ("fp16", 4, torch.float16, True),
    ("bf16", 8, torch.bfloat16, True),
    ("fp32", None, torch.float32, False),
    ("bfloat16", 0, torch.float32, True),
    (None, None, torch.float32, False),
])
def test_precision_and_quantisation_reach_the_loaders(road, tmp_path, record, dtype, bits, expected,
                                                      analysis_quantised):
    args = AdapterArgs(rank=4, alpha=8)
    run(road, tmp_path, args=args, train_args=TrainArgs(dtype=dtype, quantization_bits=bits),
        init_args=InitArgs(n_test_samples=1))
    bnb_calls = record.calls("BitsAndBytesConfig")
    assert bnb_calls == [((), {"load_in_4bit": True, "bnb_4bit_compute_dtype": expected})] * 2
    (empty_call,) = record.calls("load_empty_model")
    assert empty_call == ((road.model_path,), {})
    analysis, final = record.calls("load_model")
    assert analysis[0] == (road.model_path,) and list(analysis[1]) == ["peft_config", "bnb_config", "dtype"]
    assert analysis[1]["peft_config"] is None and analysis[1]["dtype"] is expected
    assert isinstance(analysis[1]["bnb_config"], BitsAndBytesConfig) is analysis_quantised
    # The final model is always asked for in 4 bits, positionally.
    (model_path, lora_config, bnb_config, final_dtype), keywords = final
    assert keywords == {} and model_path == road.model_path and final_dtype is expected
    assert bnb_config.load_in_4bit and bnb_config.bnb_4bit_compute_dtype is expected
    assert lora_config.r == 4 and lora_config.lora_alpha == 8
    (dataset_call,) = record.calls("load_dataset")
    assert dataset_call[0][0] == road.dataset_path and dataset_call[0][2] == road.recipe_path
    assert dataset_call[1] == {"processor": None}
    (loader_call,) = record.calls("DataLoader")
    assert len(loader_call[0]) == 1 and list(loader_call[1]) == ["batch_size", "collate_fn"]
    assert loader_call[1]["batch_size"] == 1


def test_a_handle_with_a_processor_gives_the_processors_tokenizer_to_the_dataset(road, tmp_path, record,
                                                                                monkeypatch):
    recording_load_model, recording_load_dataset = initialize.load_model, initialize.load_dataset
    seen = []

    def load_model(*args, **kwargs):
        handle = recording_load_model(*args, **kwargs)
        handle.processor, handle.tokenizer = types.SimpleNamespace(tokenizer=handle.tokenizer), None
        return handle

    def load_dataset(dataset_path, tokenizer, recipe_path, processor):
        seen.append((tokenizer, processor))
        return recording_load_dataset(dataset_path, tokenizer, recipe_path, processor=None)  # a text-only dataset

    monkeypatch.setattr(initialize, "load_model", load_model)
    monkeypatch.setattr(initialize, "load_dataset", load_dataset)
    run(road, tmp_path, args=AdapterArgs(rank=4), init_args=InitArgs(n_test_samples=1))
    ((tokenizer, processor),) = seen
    assert tokenizer is processor.tokenizer and tokenizer is not None


@pytest.mark.parametrize("n_test_samples, batches", [(100, 8), (3, 3), (8, 8), (0, 1), (-2, 1)])
def test_the_batch_count_is_the_training_rows_capped_by_the_test_samples(road, tmp_path, record, n_test_samples,
                                                                          batches):
    run(road, tmp_path, args=AdapterArgs(rank=4), init_args=InitArgs(n_test_samples=n_test_samples))
    assert record.forwards == 2 * batches


def test_a_batch_count_that_is_no_integer_is_refused_by_the_scorer_after_both_clean_ups(road, tmp_path, record):
    init_args = InitArgs()
    init_args.n_test_samples = 3.0  # assignment is not validated: the float stays
    with pytest.raises(TypeError) as raised:
        run(road, tmp_path / "run", init_args=init_args)
    assert str(raised.value) == "Argument 'num_samples' has incorrect type (expected int, got float)"
    assert record.forwards == 0
    assert record.kinds()[-3:] == ["DataLoader", "cleanup_gpu_memory", "cleanup_gpu_memory"]


def fixed_scorer(sensitivities):
    """A scorer class whose scores are `sensitivities` over the first candidate paths."""

    class FixedScorer:
        def __init__(self, model, selected_layers, accum_dtype):
            self.paths = selected_layers

        def process_data(self, feedprep, num_samples):
            pass

        def compute_scores(self):
            return {path: {"sensitivity": s} for path, s in zip(self.paths, sensitivities)}

        def remove_hooks(self):
            pass

    return FixedScorer


@pytest.mark.parametrize("sensitivities, pct, ranked", [
    ([1.0, 3.0, 3.0, 2.0], 0.5, [1, 2]),  # ties keep the scores' order
    ([1.0, 3.0, 3.0, 2.0, 0.5, 0.1, 0.2, 0.3, 0.4, 0.0], 0.25, [1, 2]),
    ([2.0, 1.0, 3.0], 0.5, [2]),
    ([2.0, 1.0, 3.0], 0.0, [2]),
    ([2.0, 1.0, 3.0], 1.5, [2, 0, 1]),
])
def test_the_best_scoring_share_is_kept(road, tmp_path, record, monkeypatch, sensitivities, pct, ranked):
    monkeypatch.setattr(initialize, "LayerOutputSensitivity", fixed_scorer(sensitivities))
    args = AdapterArgs(rank=16, alpha=5, layer_selection_percentage=pct)
    run(road, tmp_path, args=args, init_args=InitArgs(n_test_samples=1))
    candidates = initialize.get_linear_module_paths(initialize.load_empty_model(road.model_path),
                                                    exclude_patterns=["embed_tokens", "lm_head"])
    assert args.target_modules == [candidates[i] for i in ranked]
    assert args.rank == 16 and args.alpha == 5  # a fixed rank stays whatever the estimate
    assert record.lines()[2] == f"[bold cyan]Selected {len(ranked)} layers for LoRA adaptation with rank 16.[/bold cyan]"
    report = read_json(tmp_path, "scores/layer_relevance.json")["layers"]
    assert [entry["is_selected"] for entry in report.values()] == [i in ranked for i in range(len(sensitivities))]


def test_a_failing_batch_removes_the_hooks_and_passes_the_error_after_both_clean_ups(road, tmp_path, record, caplog):
    record.keep = []
    record.fail_forward = error = RuntimeError("the batch does not fit")
    args = AdapterArgs()
    with pytest.raises(RuntimeError) as raised:
        run(road, tmp_path / "run", args=args)
    assert raised.value is error
    assert record.kinds()[-3:] == ["DataLoader", "cleanup_gpu_memory", "cleanup_gpu_memory"]
    (model,) = record.keep
    assert not any(module._backward_hooks for module in model.modules())
    assert "Error during processing: the batch does not fit" in caplog.messages
    assert len(args.target_modules) == 14  # the record keeps the candidates it got to
    assert not (tmp_path / "run").exists()


@pytest.mark.parametrize("position, value, message", [
    (3, pathlib.Path("model"), "Argument 'model_path' has incorrect type (expected str, got PosixPath)"),
    (4, None, "Argument 'dataset_path' has incorrect type (expected str, got NoneType)"),
    (5, 3, "Argument 'recipe_path' has incorrect type (expected str, got int)"),
    (6, 5, "Argument 'run_id' has incorrect type (expected str, got int)"),
    (7, b"run", "Argument 'run_dir' has incorrect type (expected str, got bytes)"),
])
def test_refused_arguments_stop_the_call_before_the_console(record, position, value, message):
    arguments = [AdapterArgs(), TrainArgs(), InitArgs(), "model", "dataset", "recipe", None, "run"]
    arguments[position] = value
    with pytest.raises(TypeError) as raised:
        initialize.initialize_adapter(*arguments)
    assert str(raised.value) == message and record.events == []


def test_a_call_without_a_run_directory_is_refused_before_anything_is_loaded(road, record):
    with pytest.raises(ValueError) as raised:
        initialize.initialize_adapter(AdapterArgs(), TrainArgs(), InitArgs(), road.model_path, road.dataset_path,
                                      road.recipe_path)
    assert str(raised.value) == "run_dir is None: initialize_adapter needs a run directory to write"
    assert record.events == []


def test_without_a_training_row_no_layer_is_scored(road, tmp_path, record):
    with pytest.raises(RuntimeError) as raised:
        run(road, tmp_path / "run", dataset_path=road.empty_dataset_path, run_id=None)
    assert str(raised.value) == ("No layer was scored: none of the candidate layers received a sensitivity score, "
                                 "so there is nothing to adapt")
    assert record.forwards == 0 and len(record.calls("load_model")) == 1
    assert record.kinds()[-3:] == ["DataLoader", "cleanup_gpu_memory", "cleanup_gpu_memory"]
    assert not (tmp_path / "run").exists()


@pytest.fixture
def one_row_estimator(monkeypatch):
    """The real rank estimator, capped at one activation row per layer: its estimate is empty."""

    class OneRowEstimator(EmpiricalRankEstimator4Bit):
        def __init__(self, **kwargs):
            super().__init__(**kwargs, max_activations=1)

    monkeypatch.setattr(initialize, "EmpiricalRankEstimator4Bit", OneRowEstimator)


def test_an_empty_rank_estimate_with_the_rank_auto_is_refused(road, tmp_path, record, one_row_estimator):
    args = AdapterArgs(rank="auto", alpha=9)
    with pytest.raises(RuntimeError) as raised:
        run(road, tmp_path / "run", args=args, init_args=InitArgs(n_test_samples=2))
    assert str(raised.value) == ('The rank estimate is empty (no selected layer gathered two activation rows); '
                                 'give a fixed rank instead of "auto"')
    assert args.rank == "auto" and args.alpha == 9
    assert record.kinds()[-3:] == ["cleanup_gpu_memory", "cleanup_gpu_memory", "cleanup_gpu_memory"]
    assert len(record.calls("load_model")) == 1


def test_a_fixed_rank_goes_on_with_an_empty_estimate_and_replaces_an_earlier_run(road, tmp_path, record,
                                                                                one_row_estimator):
    config = tmp_path / "output" / "_vornix" / "config"
    config.mkdir(parents=True)
    (tmp_path / "init").mkdir()
    (config / "adapter.json").write_text('{"stale": "and longer than the new text' + " " * 4000 + '"}')
    (tmp_path / "notes.txt").write_text("kept")
    args = AdapterArgs(rank=6, alpha=12)
    assert run(road, tmp_path, args=args, init_args=InitArgs(n_test_samples=2), run_id=None) == (None, str(tmp_path))
    assert read_json(tmp_path, "scores/dimgauges.json") == {}
    assert (config / "adapter.json").read_text(encoding="utf-8") == args.model_dump_json(indent=4)
    assert (tmp_path / "notes.txt").read_text() == "kept"
    assert json.loads((tmp_path / "init" / "adapter_config.json").read_text())["r"] == 6


UTF8_RUN = r"""
import codecs, json, os, sys
sys.path.insert(0, sys.argv[1])
import torch
torch.set_num_threads(1)
from vornix_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs
from vornix_sdk.fast.train.initialize import initialize_adapter
assert codecs.lookup(open(os.devnull, "w").encoding).name == "ascii"
args = AdapterArgs(rank=4, description="Pr\u00e9visions m\u00e9t\u00e9o \u2600")
model, dataset, recipe, run_dir = sys.argv[2:]
initialize_adapter(args, TrainArgs(dtype="fp32", note="\u00df"), InitArgs(n_test_samples=1), model, dataset, recipe,
                   None, run_dir)
with open(os.path.join(run_dir, "output", "_vornix", "config", "adapter.json"), encoding="utf-8") as f:
    assert json.load(f)["description"] == args.description
print("written")
"""


def test_the_records_are_written_as_utf8_under_an_ascii_locale(road, tmp_path):
    import subprocess
    import sys

    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0", HF_HUB_OFFLINE="1")
    support = str(pathlib.Path(__file__).parents[1])
    done = subprocess.run(
        [sys.executable, "-c", UTF8_RUN, support, road.model_path, road.dataset_path, road.recipe_path,
         str(tmp_path / "run")], env=env, capture_output=True, text=True, encoding="utf-8", timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith("written")
