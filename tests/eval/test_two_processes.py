"""Two evaluation processes in one gloo group on loopback, with WORLD_SIZE unset: the
barrier holds the faster process back, the metrics become the mean over the group,
and run_eval gives each process every sample."""

import pickle
import socket

import pytest
import torch.multiprocessing

from support.eval_model import WORD
from support.eval_workers import evaluation_process


@pytest.fixture(scope="module")
def processes(eval_files, tmp_path_factory):
    out = tmp_path_factory.mktemp("ranks")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    files = {name: str(getattr(eval_files, name)) for name in ("model", "adapter", "dataset", "recipe", "run_dir")}
    fields = {"batch_size": 2, "dtype": None, "num_beams": 1, "max_new_tokens": 24, "max_samples": 4}
    torch.multiprocessing.spawn(evaluation_process, args=(port, files, fields, str(out)), nprocs=2, join=True)
    return [pickle.loads((out / f"{rank}.pkl").read_bytes()) for rank in range(2)]


def test_the_barrier_holds_the_faster_process_back(processes):
    assert processes[0]["waited"] > 0.3 > processes[1]["waited"]


def test_numeric_metrics_become_the_mean_over_the_group(processes):
    for seen in processes:
        metrics = seen["metrics"]
        assert metrics["eval_loss"] == pytest.approx(0.6)
        assert metrics["epoch"] == 1.0 and type(metrics["epoch"]) is float
        assert metrics["split"] == "test"


def test_each_process_evaluates_every_sample_and_leaves_the_group(processes):
    for rank, seen in enumerate(processes):
        assert [(r["id"], r["prediction"]) for r in seen["results"]] == [(i, " ".join([WORD] * 24)) for i in range(4)]
        assert seen["stat"]["num_samples"] == 4 and seen["group_left"]
        assert ("Total steps: 2" in seen["console"]) == (rank == 0)
