"""The body of one evaluation process in a two-process gloo group on loopback, for
torch.multiprocessing.spawn.  The machine has no GPU: `Tensor.cuda` is the identity here.

Each process leaves what it saw in `<out>/<rank>.pkl`.
"""

import io
import os
import pickle
import time


def evaluation_process(rank, port, files, eval_fields, out):
    import rich
    import torch
    import torch.distributed as dist

    # The library sizes a CPU process group's threads to the machine unless this is set.
    os.environ["OMP_NUM_THREADS"] = "1"
    os.environ["LOCAL_RANK"] = str(rank)
    os.environ.pop("WORLD_SIZE", None)  # the group's size comes from the group
    torch.set_num_threads(1)
    torch.Tensor.cuda = lambda self, *args, **kwargs: self
    console = io.StringIO()
    rich.reconfigure(file=console)

    from vornix_sdk.dto.evaluation import EvalArgs
    from vornix_sdk.fast.eval import run

    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=2)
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

    seen["results"], seen["stat"] = run.run_eval(files["run_dir"], EvalArgs(**eval_fields), files["dataset"],
                                                 {"path": files["model"]}, {"path": files["adapter"]},
                                                 files["recipe"], None, None)
    seen["console"] = console.getvalue()
    callback.cleanup()
    seen["group_left"] = not dist.is_initialized()
    with open(os.path.join(out, f"{rank}.pkl"), "wb") as f:
        pickle.dump(seen, f)
