"""A real Trainer run of a tiny Llama (four CPU steps, logs at every step, evaluations at steps 2 and 4) with a
statistics callback: what it records, what the display went through, and the panels it printed."""

from support.training_run import EVAL_ROWS, BATCH_SIZE, MAX_STEPS


def test_training_entries(training_run_result):
    train = training_run_result.callback.get_all_metrics()["train"]
    assert [entry["step"] for entry in train] == [1, 2, 3, 4]
    for entry in train:
        assert list(entry) == ["step", "loss", "epoch", "learning_rate", "flos", "timestamp"]
        assert type(entry["loss"]) is float and entry["loss"] > 0
        assert entry["flos"] > 0 and entry["learning_rate"] > 0
    assert [entry["timestamp"] for entry in train] == sorted(entry["timestamp"] for entry in train)
    assert training_run_result.callback.current_step == MAX_STEPS


def test_evaluation_and_gpu_entries(training_run_result):
    metrics = training_run_result.callback.get_all_metrics()
    assert [entry["step"] for entry in metrics["eval"]] == [2, 4]
    assert all(type(entry["eval_loss"]) is float for entry in metrics["eval"])
    # on_log runs at every step, after each evaluation and once more with the run's summary; the sampler runs
    # at every such call on an even step and the repeated steps are refused by the gate
    assert training_run_result.gpu_sampler.steps == [2, 2, 4, 4, 4]
    assert {gpu: [entry["step"] for entry in entries] for gpu, entries in metrics["gpu"].items()} == {0: [2, 4]}
    assert metrics["layers"] == {}


def test_the_display_went_through_both_tasks(training_run_result):
    log = training_run_result.display_log
    callback = training_run_result.callback
    adds = [(call[1][0], call[2]["total"], call[3]) for call in log.of("add_task")]
    training, first_eval, second_eval = adds
    assert training == ("[green]Training", MAX_STEPS, callback.train_task)
    batches = EVAL_ROWS // BATCH_SIZE
    assert first_eval[:2] == second_eval[:2] == ("[yellow]Evaluating", batches)
    events = []
    for name, args, kwargs, _ in log.calls:
        if name == "update" and "advance" in kwargs:
            events.append(("advance", args[0]))
        elif name in ("add_task", "remove_task"):
            events.append((name, args[0]))
    expected = []
    for task in (first_eval[2], second_eval[2]):
        expected += [("add_task", "[yellow]Evaluating")] + [("advance", task)] * batches + [("remove_task", task)]
    assert events == [("add_task", "[green]Training")] + expected + [("remove_task", callback.train_task)]
    completed = [kwargs["completed"] for name, _, kwargs, _ in log.calls if name == "update" and "completed" in kwargs]
    assert completed == [1, 2, 3, 4]
    assert [name for name, *_ in log.of("start", "stop")] == ["start"]
    assert callback.progress.tasks_state == {}


def test_one_panel_per_evaluation(training_run_result):
    text = training_run_result.console.export_text(clear=False)
    assert text.count("Evaluation Results (Step 2)") == 1 and text.count("Evaluation Results (Step 4)") == 1
    assert text.count("eval_loss: ") == 2
