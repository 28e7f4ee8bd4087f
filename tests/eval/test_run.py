"""run_eval: a real generating trainer over the one-word model, the loader's arguments
for each precision and quantisation, the metric hook's records, and the failure path."""

import importlib
import inspect
import logging
import socket
import sys
from types import SimpleNamespace

import numpy as np
import pytest
import torch
import torch.distributed as dist
from datasets import load_from_disk

from support import chat_fixtures
from support.eval_model import WORD

STAT_KEYS = ["num_params", "num_samples", "evaluation_time_seconds", "total_energy_joules", "gpu_count"]
ENERGY_METER_LOGGERS = ["zeus", "zeus.device.gpu.nvidia", "zeus.device.cpu.rapl", "zeus.monitor.energy",
                        "zeus.utils.framework"]


def call(run_module, files, eval_args, model=None, adapter=None):
    return run_module.run_eval(files.run_dir, eval_args, files.dataset, model or {"path": files.model},
                               adapter or {"path": files.adapter}, files.recipe, None, None)


@pytest.fixture
def trainers(run_module, monkeypatch):
    """The trainers run_eval builds (the real class, recorded)."""
    made = []

    class RecordingTrainer(run_module.Seq2SeqTrainer):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(run_module, "Seq2SeqTrainer", RecordingTrainer)
    return made


@pytest.mark.parametrize("num_beams, max_samples, count", [(1, None, 8), (3, 3, 3)])
def test_a_run_returns_every_sample_with_its_full_prediction_and_the_statistics(
        run_module, eval_files, eval_args, exit_handlers, console_text, trainers, num_beams, max_samples, count):
    # The prompts are longer than the library's default length of 20, and the model never stops.
    results, stat = call(run_module, eval_files, eval_args(num_beams=num_beams, max_samples=max_samples))

    answers = load_from_disk(eval_files.dataset)["test"]["answer"]
    assert results == [{"id": i, "prediction": " ".join([WORD] * 30), "label": answers[i]} for i in range(count)]
    assert all(list(record) == ["id", "prediction", "label"] and type(record["id"]) is int for record in results)

    assert list(stat) == STAT_KEYS
    from vornix_sdk.utils.model import load_model_for_evaluation

    handle = load_model_for_evaluation(eval_files.model, eval_files.adapter, None, dtype=torch.float32)
    assert stat["num_params"] == sum(t.numel() for t in handle.model.state_dict().values())
    assert (stat["num_samples"], stat["total_energy_joules"], stat["gpu_count"]) == (count, 0, 0)
    assert type(stat["evaluation_time_seconds"]) is float and stat["evaluation_time_seconds"] > 0

    (trainer,) = trainers
    config = trainer.model.generation_config
    tokenizer = handle.tokenizer
    assert (config.num_beams, config.do_sample, config.early_stopping) == (num_beams, False, num_beams > 1)
    assert (config.eos_token_id, config.pad_token_id) == (tokenizer.eos_token_id, tokenizer.pad_token_id)
    assert trainer.model.config.pad_token_id is None  # the trainer pads with the tokenizer's id
    assert not any(isinstance(cb, run_module.PrinterCallback) for cb in trainer.callback_handler.callbacks)
    assert f"Total steps: {(count + 1) // 2}" in console_text()
    assert [cleanup.__self__ for cleanup in exit_handlers] == [trainer.callback_handler.callbacks[-1]]


def test_predictions_do_not_depend_on_the_batch_size(run_module, eval_files, eval_args, exit_handlers, console_text):
    # The prompts differ in length: in a batch the shorter ones are padded, and a row padded
    # after its prompt would be continued after the padding.
    model, adapter = {"path": eval_files.following_model}, {"path": eval_files.following_adapter}
    runs = {size: call(run_module, eval_files, eval_args(batch_size=size, max_new_tokens=6), model, adapter)[0]
            for size in (1, 2, 3)}

    assert [record["id"] for record in runs[1]] == list(range(8))
    assert len({record["prediction"] for record in runs[1]}) > 1  # the continuation follows the prompt
    assert runs[2] == runs[1] and runs[3] == runs[1]


class Stop(Exception):
    pass


@pytest.fixture
def recorded(run_module, monkeypatch):
    """The loader and the trainer arguments recorded; the loader stops the run."""
    record = SimpleNamespace(loads=[], arguments=[], error=Stop("stopped after loading"))
    real_arguments = run_module.Seq2SeqTrainingArguments

    def load_model_for_evaluation(*args, **kwargs):
        record.loads.append((args, kwargs))
        raise record.error

    def arguments(**kwargs):
        record.arguments.append(kwargs)
        # This machine refuses bf16 arguments; the record keeps what was asked for.
        return real_arguments(**{**kwargs, "bf16": False, "bf16_full_eval": False})

    monkeypatch.setattr(run_module, "load_model_for_evaluation", load_model_for_evaluation)
    monkeypatch.setattr(run_module, "Seq2SeqTrainingArguments", arguments)
    return record


@pytest.mark.parametrize("precision, bits, fp16, bf16, dtype", [
    ("fp16", None, True, False, torch.float16),
    ("bf16", 4, False, True, torch.bfloat16),
    ("FP16", 8, False, False, torch.float32),
    ("fp32", None, False, False, torch.float32),
    (None, 4, False, False, torch.float32),
])
def test_the_loader_and_trainer_get_the_precision_and_quantisation_of_the_arguments(
        run_module, recorded, console_text, precision, bits, fp16, bf16, dtype):
    # A plain record without `max_new_tokens`: predictions may have 512 tokens.
    args = SimpleNamespace(batch_size=3, accumulation_steps=2, dtype=precision, num_beams=2,
                           quantization_bits=bits, max_samples=5)
    with pytest.raises(Stop) as caught:
        run_module.run_eval("out", args, "data", {"path": "base"}, {"path": "lora"}, "recipe", None, None)

    assert caught.value is recorded.error and caught.traceback[-1].name == "load_model_for_evaluation"
    assert console_text() == "Error in evaluation: stopped after loading\n"
    ((positional, keywords),) = recorded.loads
    assert positional[:2] == ("base", "lora") and keywords == {"dtype": dtype}
    bnb_config = positional[2]
    if bits is None:
        assert bnb_config is None
    else:
        assert isinstance(bnb_config, run_module.BitsAndBytesConfig)
        assert bnb_config.load_in_4bit and bnb_config.bnb_4bit_compute_dtype == dtype

    ((arguments,),) = [(a,) for a in recorded.arguments]
    generation = arguments.pop("generation_config")
    assert arguments == {"output_dir": "out", "per_gpu_eval_batch_size": 3, "eval_accumulation_steps": 2,
                         "fp16": fp16, "fp16_full_eval": fp16, "bf16": bf16, "bf16_full_eval": bf16,
                         "predict_with_generate": True, "report_to": "none", "remove_unused_columns": False}
    assert (generation.num_beams, generation.do_sample, generation.max_new_tokens) == (2, False, 512)


@pytest.fixture
def until_the_callback(run_module, monkeypatch):
    """until_the_callback(handle, eval_args): run_eval with this loaded handle and a recording
    load_dataset, stopped where the progress callback would be built; returns what was recorded."""
    record = SimpleNamespace(datasets=[], arguments=[], callbacks=[])
    real_arguments = run_module.Seq2SeqTrainingArguments

    def arguments(**kwargs):
        record.arguments.append(real_arguments(**kwargs))
        return record.arguments[-1]

    def load_dataset(*args):
        record.datasets.append(args)
        return "train", [10, 11, 12], "collator"

    def callback(**kwargs):
        record.callbacks.append(kwargs)
        raise Stop("stopped at the callback")

    def run(handle, eval_args):
        monkeypatch.setattr(run_module, "load_model_for_evaluation", lambda *args, **kwargs: handle)
        monkeypatch.setattr(run_module, "Seq2SeqTrainingArguments", arguments)
        monkeypatch.setattr(run_module, "load_dataset", load_dataset)
        monkeypatch.setattr(run_module, "DistributedEvaluationProgressCallback", callback)
        with pytest.raises(Stop):
            run_module.run_eval("out", eval_args, "data", {"path": "b"}, {"path": "a"}, "recipe", None, None)
        return record

    return run


@pytest.mark.parametrize("num_beams, eos, pad, with_processor", [
    (1, 7, 0, False),
    (4, 7, 0, True),
    (2, None, None, False),
])
def test_generation_settings_follow_the_beams_and_the_chosen_tokenizer(until_the_callback, eval_args, console_text,
                                                                       num_beams, eos, pad, with_processor):
    tokenizer = SimpleNamespace(eos_token_id=eos, pad_token_id=pad)
    processor = SimpleNamespace(tokenizer=tokenizer) if with_processor else False
    handle = SimpleNamespace(model=None, tokenizer=None if with_processor else tokenizer, processor=processor)

    record = until_the_callback(handle, eval_args(num_beams=num_beams, batch_size=5, max_samples=9))

    assert record.datasets == [("data", tokenizer, "recipe", processor, 9, True)]
    assert record.callbacks == [{"total_eval_samples": 3, "eval_batch_size": 5}]
    (arguments,) = record.arguments
    config = arguments.generation_config
    # A single beam cannot stop early; without an id of its own the configuration keeps none.
    assert (config.early_stopping, config.eos_token_id, config.pad_token_id) == (num_beams > 1, eos, pad)
    assert config.max_new_tokens == 30


@pytest.mark.parametrize("make_result", [
    lambda: ("train", "test"),
    lambda: ["train", "test", "collator", "extra"],
    lambda: iter(["train"]),
    lambda: 5,
], ids=["two", "four", "iterator", "no iterable"])
def test_load_dataset_must_give_exactly_three_values(run_module, eval_args, monkeypatch, console_text, make_result):
    try:
        _, _, _ = make_result()
    except (TypeError, ValueError) as error:
        expected = error
    handle = SimpleNamespace(model=None, tokenizer=SimpleNamespace(), processor=False)
    monkeypatch.setattr(run_module, "load_model_for_evaluation", lambda *args, **kwargs: handle)
    monkeypatch.setattr(run_module, "load_dataset", lambda *args: make_result())
    with pytest.raises(type(expected)) as caught:
        run_module.run_eval("out", eval_args(), "data", {"path": "b"}, {"path": "a"}, "recipe", None, None)
    assert str(caught.value) == str(expected)
    assert console_text() == f"Error in evaluation: {expected}\n"


def test_bf16_refused_by_the_machine_is_reported_and_raised(run_module, eval_args, console_text, monkeypatch):
    loads = []
    monkeypatch.setattr(run_module, "load_model_for_evaluation", lambda *a, **k: loads.append(a))
    with pytest.raises(ValueError, match="bf16/gpu"):
        run_module.run_eval("out", eval_args(dtype="bf16"), "data", {"path": "b"}, {"path": "a"}, "r", 1, 2)
    assert console_text().startswith("Error in evaluation: Your setup doesn't support bf16/gpu.")
    assert loads == []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def process_group():
    """A one-process gloo group on loopback, torn down at the end if still there."""
    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{free_port()}", rank=0, world_size=1)
    yield
    if dist.is_initialized():
        dist.destroy_process_group()


# What a connection error of the tensor library's gloo transport reads like: it names its source line.
GLOO_ERROR = "[/pytorch/third_party/gloo/transport/tcp/pair.cc:553] Connection closed by peer"


@pytest.mark.parametrize("model, failure", [
    ({}, None),                                       # the model mapping without its path: KeyError
    ({"path": "b"}, RuntimeError(GLOO_ERROR)),        # the loader's error, text that reads as Rich markup
], ids=["no path", "markup-like text"])
def test_a_failure_is_reported_tears_the_group_down_and_is_raised(run_module, eval_args, console_text,
                                                                    process_group, monkeypatch, model, failure):
    def load_model_for_evaluation(*args, **kwargs):
        raise failure

    monkeypatch.setattr(run_module, "load_model_for_evaluation", load_model_for_evaluation)
    expected = failure or KeyError("path")
    with pytest.raises(type(expected)) as caught:
        run_module.run_eval("out", eval_args(), "data", model, {"path": "a"}, "recipe", None, None)
    assert failure is None or caught.value is failure
    assert console_text() == f"Error in evaluation: {expected}\n"
    assert not dist.is_initialized()


@pytest.mark.parametrize("present, missing", [
    ([], "batch_size"),
    (["batch_size"], "accumulation_steps"),
    (["batch_size", "accumulation_steps"], "dtype"),
    (["batch_size", "accumulation_steps", "dtype"], "num_beams"),
    (["batch_size", "accumulation_steps", "dtype", "num_beams"], "quantization_bits"),
    (["batch_size", "accumulation_steps", "dtype", "num_beams", "quantization_bits"], "max_samples"),
])
def test_an_incomplete_record_names_the_first_field_the_run_reads(run_module, eval_args, console_text, monkeypatch,
                                                                  present, missing):
    full = eval_args().model_dump()
    args = SimpleNamespace(**{name: full[name] for name in present})
    tokenizer = SimpleNamespace(eos_token_id=None, pad_token_id=None)
    handle = SimpleNamespace(model=None, tokenizer=tokenizer, processor=False)
    monkeypatch.setattr(run_module, "load_model_for_evaluation", lambda *args, **kwargs: handle)
    with pytest.raises(AttributeError) as caught:
        run_module.run_eval("out", args, "data", {"path": "b"}, {"path": "a"}, "recipe", None, None)
    assert caught.value.name == missing
    assert console_text() == f"Error in evaluation: {caught.value}\n"


def test_an_interrupt_passes_without_the_line_or_the_teardown(run_module, eval_args, console_text, process_group,
                                                              monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(run_module, "load_model_for_evaluation", interrupted)
    with pytest.raises(KeyboardInterrupt):
        run_module.run_eval("out", eval_args(), "data", {"path": "b"}, {"path": "a"}, "recipe", None, None)
    assert console_text() == ""
    assert dist.is_initialized()


# ---------------------------------------------------------------------------
# The metric hook, fed by a stand-in trainer
# ---------------------------------------------------------------------------

@pytest.fixture
def tokenizer():
    return chat_fixtures.make_tokenizer(128)


@pytest.fixture
def hook_run(run_module, eval_files, eval_args, tokenizer, monkeypatch, exit_handlers, console_text):
    """hook_run(predictions, label_ids, module=the runner): that module's run_eval over a loaded handle of
    a small linear model, with a stand-in trainer whose evaluation hands the two arrays to the metric hook;
    returns (records, stat, what the hook returned, the hook)."""
    handle = SimpleNamespace(model=torch.nn.Linear(2, 3), tokenizer=tokenizer, processor=False)
    seen = {}

    def run(predictions, label_ids, module=run_module):
        monkeypatch.setattr(module, "load_model_for_evaluation", lambda *args, **kwargs: handle)

        class StandInTrainer:
            def __init__(self, **kwargs):
                seen["hook"] = kwargs["compute_metrics"]

            def remove_callback(self, callback):
                pass

            def evaluate(self):
                prediction = module.EvalPrediction(predictions=predictions, label_ids=label_ids)
                seen["result"] = seen["hook"](prediction)

        monkeypatch.setattr(module, "Seq2SeqTrainer", StandInTrainer)
        records, stat = call(module, eval_files, eval_args())
        return records, stat, seen["result"], seen["hook"]

    return run


def prompt_ids(eval_files, tokenizer, idx):
    question = load_from_disk(eval_files.dataset)["test"][idx]["question"]
    messages = [{"role": "system", "content": chat_fixtures.SYSTEM_PROMPT}, {"role": "user", "content": question}]
    prompt = tokenizer.apply_chat_template(messages, tokenize=False, add_generation_prompt=True)
    return tokenizer(prompt)["input_ids"]


def test_the_hook_decodes_each_row_past_its_prompt_without_padding(hook_run, eval_files, tokenizer):
    pad, eos = tokenizer.pad_token_id, tokenizer.eos_token_id
    blue_sky = tokenizer.convert_tokens_to_ids(["blue", "sky"])
    cold = tokenizer.convert_tokens_to_ids(["cold"])

    def row(idx, continuation, left=0, right=0):
        return [pad] * left + prompt_ids(eval_files, tokenizer, idx) + continuation + [pad] * right

    rows = [
        row(3, blue_sky, left=2),               # left padding
        row(3, blue_sky + [eos], right=3),      # right padding after the end of sequence
        row(5, cold, left=1, right=1),          # both sides
        row(5, cold),                           # the same sample again
        row(1, []),                             # nothing past the prompt
        row(2, [eos, pad]),                     # special tokens only
        row(0, blue_sky),                       # no label row: left out
    ]
    width = max(map(len, rows))
    predictions = np.array([r + [-100] * (width - len(r)) for r in rows], dtype=np.int64)
    labels = np.full((6, 4), -100, dtype=np.int64)
    labels[:, 0] = [3, 3, 5, 5, 1, 2]

    records, stat, result, hook = hook_run(predictions, labels)

    answers = load_from_disk(eval_files.dataset)["test"]["answer"]
    expected = [(3, "blue sky"), (3, "blue sky"), (5, "cold"), (5, "cold"), (1, ""), (2, "")]
    assert records == [{"id": i, "prediction": text, "label": answers[i]} for i, text in expected]
    assert all(type(record["id"]) is int for record in records)
    assert result == {} and stat["num_params"] == 9 and stat["num_samples"] == 8
    assert hook.__self__[1] is records  # the very list the hook filled
    assert hook.__qualname__ == "run_eval.<locals>.compute_metrics"
    assert str(inspect.signature(hook)) == "(eval_pred: 'EvalPrediction')"


def padded(rows):
    """The rows as the trainer hands them on: one integer array, filled up with -100."""
    width = max(map(len, rows))
    return np.array([row + [-100] * (width - len(row)) for row in rows], dtype=np.int64)


@pytest.mark.parametrize("pad_token", [chat_fixtures.PAD, chat_fixtures.IM_END, ".", None],
                         ids=["own pad", "end of turn", "a word", "none"])
def test_the_prompt_is_cut_where_it_ends_whatever_the_pad_id(hook_run, eval_files, tokenizer, pad_token):
    # The end-of-turn token and "." stand inside every prompt too; "you answer" have lower ids than both.
    tokenizer.pad_token = pad_token
    pad = -100 if pad_token is None else tokenizer.pad_token_id
    eos = tokenizer.eos_token_id
    prompt = prompt_ids(eval_files, tokenizer, 5)
    answer = tokenizer.convert_tokens_to_ids(["you", "answer"])
    rows = [
        [pad] * 3 + prompt + answer,           # left padding
        prompt + answer + [eos] + [pad] * 3,   # right padding after the end of sequence
        [pad] + prompt + answer + [eos, pad],  # both sides
    ]
    labels = np.full((3, 2), -100, dtype=np.int64)
    labels[:, 0] = 5

    records, _, _, _ = hook_run(padded(rows), labels)

    assert [record["prediction"] for record in records] == ["you answer"] * 3


def test_the_rows_are_walked_as_zip_walks_them(hook_run, eval_files, tokenizer):
    taken = []

    def label_rows():  # a lazy iterable with one row more than there are predictions
        for idx in (3, 5, 1):
            taken.append(idx)
            yield [idx, -100]

    cold = tokenizer.convert_tokens_to_ids(["cold"])
    predictions = padded([prompt_ids(eval_files, tokenizer, idx) + cold for idx in (3, 5)])
    records, _, _, _ = hook_run(predictions, label_rows())
    assert [(record["id"], record["prediction"]) for record in records] == [(3, "cold"), (5, "cold")]
    assert taken == [3, 5]


@pytest.fixture
def second_module(run_module, monkeypatch):
    """A second module object of the runner, imported again after its removal from sys.modules (the
    first one is put back afterwards); the exit handlers it registers run at teardown."""
    name = run_module.__name__
    package = importlib.import_module(name.rpartition(".")[0])
    monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(package, "run", run_module)
    for logger in map(logging.getLogger, ENERGY_METER_LOGGERS):  # loading gives them a handler of its own
        monkeypatch.setattr(logger, "handlers", logger.handlers)
    module = importlib.import_module(name)
    assert module is not run_module
    registered = []
    monkeypatch.setattr(module, "atexit", SimpleNamespace(register=registered.append))
    yield module
    for cleanup in registered:
        cleanup()


def test_each_module_object_runs_a_hook_of_its_own(run_module, second_module, hook_run, eval_files, tokenizer,
                                                   monkeypatch):
    walks = []

    def recording_zip(*rows):
        walks.append(len(rows))
        return zip(*rows)

    monkeypatch.setattr(second_module, "zip", recording_zip, raising=False)
    predictions = padded([prompt_ids(eval_files, tokenizer, 2) + tokenizer.convert_tokens_to_ids(["warm"])])
    labels = np.array([[2, -100]], dtype=np.int64)

    first, _, _, _ = hook_run(predictions, labels)
    assert walks == []
    second, _, _, hook = hook_run(predictions, labels, module=second_module)
    assert walks == [2]  # the hook of the second module object reads that module's globals
    assert first == second and [record["prediction"] for record in second] == ["warm"]
    assert hook.__module__ == run_module.__name__


def test_no_rows_give_no_records(hook_run):
    records, _, result, _ = hook_run(np.zeros((0, 5), dtype=np.int64), np.zeros((0, 5), dtype=np.int64))
    assert records == [] and result == {}


def test_a_hook_failure_reaches_the_caller_through_the_failure_line(hook_run, console_text):
    with pytest.raises(IndexError):
        hook_run(np.zeros((1, 5), dtype=np.int64), np.zeros((1, 0), dtype=np.int64))
    assert console_text().splitlines()[-1].startswith("Error in evaluation: index 0 is out of bounds")


# ---------------------------------------------------------------------------
# The module
# ---------------------------------------------------------------------------

def test_the_module_silences_the_energy_meter_and_the_model_library(run_module):
    import transformers

    for name in ENERGY_METER_LOGGERS:
        logger = logging.getLogger(name)
        # pytest attaches its capture handlers to loggers that do not propagate.
        handlers = [h for h in logger.handlers if type(h).__module__ != "_pytest.logging"]
        assert (logger.level, handlers, logger.propagate) == (logging.CRITICAL, [run_module.null_handler], False)
    assert isinstance(run_module.null_handler, logging.NullHandler)
    assert transformers.logging.get_verbosity() == transformers.logging.ERROR
    assert not transformers.utils.logging.is_progress_bar_enabled()
    assert str(inspect.signature(run_module.run_eval)) == (
        "(run_dir, eval_args: 'EvalArgs', dataset_path, model, adapter, recipe_path, client_params, eval_name)")
