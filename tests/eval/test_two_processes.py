"""Two evaluation processes in one gloo group on loopback.  With WORLD_SIZE unset: the
barrier holds the faster process back, the metrics become the mean over the group,
and run_eval gives each process every sample.  In a launcher's environment the trainer
shares the split out among the processes, and each still gets one record per sample."""

import pickle
import socket

import pytest
import torch.multiprocessing

from support.eval_model import WORD
from support.eval_workers import evaluation_process, sharded_evaluation_process


def spawn(process, files, fields, out):
    """What each of the two processes saw."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    torch.multiprocessing.spawn(process, args=(port, files, fields, str(out)), nprocs=2, join=True)
    return [pickle.loads((out / f"{rank}.pkl").read_bytes()) for rank in range(2)]


@pytest.fixture(scope="module")
def processes(eval_files, tmp_path_factory):
    files = {name: str(getattr(eval_files, name)) for name in ("model", "adapter", "dataset", "recipe", "run_dir")}
    fields = {"batch_size": 2, "dtype": None, "num_beams": 1, "max_new_tokens": 24, "max_samples": 4}
    return spawn(evaluation_process, files, fields, tmp_path_factory.mktemp("ranks"))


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


def test_a_split_that_does_not_divide_among_the_processes_gives_one_record_per_sample(
        run_module, eval_files, eval_args, exit_handlers, console_text, tmp_path):
    # 5 samples in batches of 2 over 2 processes: the last round of batches is filled up with
    # repeats of the first samples, which the gathered rows carry as well.
    files = {"model": eval_files.following_model, "adapter": eval_files.following_adapter,
             **{name: str(getattr(eval_files, name)) for name in ("dataset", "recipe", "run_dir")}}
    fields = {"batch_size": 2, "dtype": None, "num_beams": 1, "max_new_tokens": 6, "max_samples": 5}
    ranks = spawn(sharded_evaluation_process, files, fields, tmp_path)

    alone, _ = run_module.run_eval(files["run_dir"], eval_args(**fields), files["dataset"],
                                   {"path": files["model"]}, {"path": files["adapter"]}, files["recipe"], None, None)
    assert [record["id"] for record in alone] == list(range(5))
    for seen in ranks:
        assert seen["results"] == alone and seen["stat"]["num_samples"] == 5
