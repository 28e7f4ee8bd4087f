"""The bodies of evaluation processes in a two-process gloo group on loopback, for
torch.multiprocessing.spawn.  The machine has no GPU: `Tensor.cuda` is the identity here.

Each process leaves what it saw in `<out>/<rank>.pkl`.
"""

import io
import os
import pickle
import time


def _start(rank, port, launcher_environment):
    """Prepares the process, joins the group and returns the buffer that Rich's console
    writes into.  With `launcher_environment` the process has the variables a launcher sets
    (RANK, WORLD_SIZE, MASTER_ADDR, MASTER_PORT), so the trainer shares the test split out
    among the processes; without it WORLD_SIZE is unset and each process evaluates the whole
    split."""
    import rich
    import torch
    import torch.distributed as dist

    # The library sizes a CPU process group's threads to the machine unless this is set.
    os.environ["OMP_NUM_THREADS"] = "1"
    os.environ["LOCAL_RANK"] = str(rank)
    if launcher_environment:
        os.environ.update(RANK=str(rank), WORLD_SIZE="2", MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port))
    else:
        os.environ.pop("WORLD_SIZE", None)  # the group's size comes from the group
    torch.set_num_threads(1)
    torch.Tensor.cuda = lambda self, *args, **kwargs: self
    console = io.StringIO()
    rich.reconfigure(file=console)
    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=2)
    return console


def _run_eval(files, eval_fields):
    from vornix_sdk.dto.evaluation import EvalArgs
    from vornix_sdk.fast.eval import run

    return run.run_eval(files["run_dir"], EvalArgs(**eval_fields), files["dataset"], {"path": files["model"]},
                        {"path": files["adapter"]}, files["recipe"], None, None)


def _leave(out, rank, seen):
    with open(os.path.join(out, f"{rank}.pkl"), "wb") as f:
        pickle.dump(seen, f)


def evaluation_process(rank, port, files, eval_fields, out):
    """The callback's barrier and averaging, then run_eval, with WORLD_SIZE unset."""
    import torch.distributed as dist

    from vornix_sdk.fast.eval import run

    console = _start(rank, port, launcher_environment=False)
    seen = {}
    callback = run.DistributedEvaluationProgressCallback(total_eval_samples=4, eval_batch_size=2)
    if rank == 1:
        time.sleep(0.5)  # the other process must wait for this one at the barrier
    start = time.monotonic()
    callback.on_prediction_step(None, None, None)
    seen["waited"] = time.monotonic() - start

    metrics = {"eval_loss": [0.5, 0.7][rank], "epoch": 1, "split": "test"}
    callback.on_evaluate(None, None, None, metrics)
    seen["metrics"] = metrics

    seen["results"], seen["stat"] = _run_eval(files, eval_fields)
    seen["console"] = console.getvalue()
    callback.cleanup()
    seen["group_left"] = not dist.is_initialized()
    _leave(out, rank, seen)


def sharded_evaluation_process(rank, port, files, eval_fields, out):
    """run_eval alone, in the environment a launcher gives: the processes share the split."""
    _start(rank, port, launcher_environment=True)
    seen = {}
    seen["results"], seen["stat"] = _run_eval(files, eval_fields)
    _leave(out, rank, seen)
