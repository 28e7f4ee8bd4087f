"""Fixtures of the training callbacks: a fresh process-wide display whose calls are
recorded, a replaced GPU sampler, real trainer states, and one real Trainer run on a tiny Llama."""

import os
import types
import warnings

import pytest

# Nothing here may reach the hub: the model and data are built locally.
os.environ["HF_HUB_OFFLINE"] = "1"

from vornix_sdk.fast import progress  # noqa: E402
from vornix_sdk.fast.train.callbacks import statistic  # noqa: E402

from support import training_run  # noqa: E402
from support.checkpoint import SavingModel  # noqa: E402
from support.platform_client import RecordingClient  # noqa: E402
from support.consoles import recording_console  # noqa: E402


class DisplayLog:
    """Records the calls that the callbacks make on the process-wide display, as
    (method, args, kwargs, result), by wrapping the display instance's methods."""

    METHODS = ("add_task", "update", "remove_task", "start", "stop")

    def __init__(self, display):
        self.display = display
        self.calls = []
        for name in self.METHODS:
            setattr(display, name, self._recording(name, getattr(display, name)))

    def _recording(self, name, method):
        def call(*args, **kwargs):
            result = method(*args, **kwargs)
            self.calls.append((name, args, kwargs, result))
            return result

        return call

    def of(self, *names):
        return [call for call in self.calls if call[0] in names]


def fresh_display(monkeypatch):
    """Let the next construction make the process-wide display anew (Rich mode); returns a function that stops
    it again at teardown."""
    monkeypatch.delenv("USE_TQDM", raising=False)
    monkeypatch.setattr(progress.ProgressWrapper, "_instance", None)

    def stop():
        display = progress.ProgressWrapper._instance
        if display is not None and display.live:
            progress.ProgressWrapper.stop(display)

    return stop


@pytest.fixture
def make_callback(monkeypatch, console):
    """make_callback(model=None, *args, **kwargs): the first StatisticsCollectionCallback of a fresh display, on
    the recording console unless one is given; `callback.display_log` records its display calls."""
    stop = fresh_display(monkeypatch)

    def make(model=None, *args, **kwargs):
        if len(args) < 8:  # the console is the ninth parameter
            kwargs.setdefault("console", console)
        callback = statistic.StatisticsCollectionCallback(model, *args, **kwargs)
        callback.display_log = DisplayLog(callback.progress)
        return callback

    yield make
    stop()


class GpuSampler:
    """Stands in for the kit's GPU sampler: records the steps it was called for and returns one entry per GPU
    of `gpus`, each a new plain mapping."""

    def __init__(self, gpus=(0,)):
        self.gpus = gpus
        self.steps = []

    def __call__(self, step):
        self.steps.append(step)
        return {gpu: {"step": step, "memory_allocated": 1024 * (gpu + 1), "utilization": 0.5} for gpu in self.gpus}


@pytest.fixture
def gpu_sampler(monkeypatch):
    sampler = GpuSampler()
    monkeypatch.setattr(statistic, "log_gpu_utilization", sampler)
    return sampler


@pytest.fixture(scope="session")
def training_run_result(tmp_path_factory):
    """One real Trainer run of a tiny Llama with a statistics callback (see support.training_run)."""
    with pytest.MonkeyPatch.context() as monkeypatch:
        stop = fresh_display(monkeypatch)
        sampler = GpuSampler()
        monkeypatch.setattr(statistic, "log_gpu_utilization", sampler)
        console = recording_console()
        trainer = training_run.tiny_trainer(str(tmp_path_factory.mktemp("run")))
        callback = statistic.StatisticsCollectionCallback(trainer.model, log_gpu_every=2, console=console)
        log = DisplayLog(callback.progress)
        trainer.add_callback(callback)
        try:
            trainer.train()
        finally:
            stop()
        yield training_run.RunResult(trainer, callback, log, sampler, console)


# ---------------------------------------------------------------------------
# Checkpoint callbacks
# ---------------------------------------------------------------------------

@pytest.fixture
def platform():
    """The loopback platform (support.platform), serving on a daemon thread for one test."""
    from support.platform import Platform

    served = Platform().start()
    yield served
    served.close()


@pytest.fixture
def make_checkpoint(make_callback, tmp_path):
    """make_checkpoint(client=None, earlier=False, output_dir=<tmp>/ckpt, **kwargs): a checkpoint callback of
    the upload module (or, `earlier`, of the statistics module) over a fresh statistics callback whose model is
    a SavingModel; the adapter is AdapterMeta(id="a1"), recipe "rc"/"rr", base model "mo"/"mr"."""
    from vornix_sdk.dto.adapter import AdapterMeta
    from vornix_sdk.fast.train.callbacks import upload

    def make(client=None, earlier=False, output_dir=None, adapter=None, **kwargs):
        stats = make_callback(SavingModel())
        client = RecordingClient() if client is None else client
        adapter = AdapterMeta(id="a1") if adapter is None else adapter
        output_dir = str(tmp_path / "ckpt") if output_dir is None else output_dir
        if earlier:
            return statistic.CheckpointAndUploadCallback(client, adapter, "rc", "rr", stats, output_dir, **kwargs)
        return upload.CheckpointAndUploadCallback(client, adapter, "rc", "rr", "mo", "mr", stats, output_dir,
                                                  **kwargs)

    return make


@pytest.fixture(scope="session")
def checkpoint_run_result(tmp_path_factory):
    """One real Trainer run of the tiny Llama with a LoRA adapter, three steps, callbacks [statistics,
    checkpoint] with an upload interval of 0 (so every step end forces an evaluation) publishing through the
    kit's client to the loopback platform; an earlier checkpoint callback rides along and must do nothing."""
    from support.platform import Platform
    from vornix_sdk.client import ApiClient
    from vornix_sdk.dto.adapter import AdapterMeta
    from vornix_sdk.fast.train.callbacks import upload

    served = Platform().start()
    served.add_adapter("adapter-1")
    base = tmp_path_factory.mktemp("checkpoint_run")
    with pytest.MonkeyPatch.context() as monkeypatch:
        stop = fresh_display(monkeypatch)
        trainer = training_run.tiny_trainer(str(base / "trainer"), model=training_run.tiny_lora_llama(),
                                            max_steps=3, eval_strategy="no")
        stats = statistic.StatisticsCollectionCallback(trainer.model, console=recording_console())
        log = DisplayLog(stats.progress)
        adapter = AdapterMeta(id="adapter-1")
        checkpoint = upload.CheckpointAndUploadCallback(ApiClient(served.base_url), adapter, "recipe-1", "3",
                                                        "base-model", "7", stats, str(base / "checkpoint"), 0)
        earlier_client = RecordingClient()
        earlier = statistic.CheckpointAndUploadCallback(earlier_client, AdapterMeta(id="other"), "recipe-1", "3",
                                                        stats, str(base / "earlier"), 0)
        for callback in (stats, checkpoint, earlier):
            trainer.add_callback(callback)
        try:
            with warnings.catch_warnings():
                # a model built from a config has no base-model path for PEFT to compare vocabularies against
                warnings.filterwarnings("ignore", "Could not find a config file", UserWarning)
                trainer.train()
        finally:
            stop()
            served.close()
        yield types.SimpleNamespace(platform=served, trainer=trainer, stats=stats, checkpoint=checkpoint,
                                    adapter=adapter, display_log=log, earlier=earlier, earlier_client=earlier_client)
