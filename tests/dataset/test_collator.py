import random
import warnings

import pytest
import torch
from trl import DataCollatorForCompletionOnlyLM

from support import chat_fixtures
from support.chat_fixtures import RESPONSE_TEMPLATE, chat_preprocessor

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def item(prompt, idx=0, eval_mode=False, images=None):
    return {"prompt": prompt, "images": images, "idx": idx, "eval_mode": eval_mode}


def reference_labels(input_ids, template_ids, ignore_index=-100):
    """The masking written with the tensor operations it is defined by."""
    labels = input_ids.clone()
    template = torch.tensor(template_ids)
    for r in range(len(labels)):
        start = None
        for p in (labels[r] == template_ids[0]).nonzero(as_tuple=True)[0].tolist():
            if torch.equal(labels[r][p : p + len(template_ids)], template):
                start = p
                break
        if start is None:
            labels[r, :] = ignore_index
        else:
            labels[r, : start + len(template_ids)] = ignore_index
    return labels


def no_match_warning(collator, input_ids_row):
    return (
        "Could not find response key `" + str(collator.response_template) + "` in the following instance: "
        + collator.tokenizer.decode(input_ids_row)
        + ". This instance will be ignored in loss calculation. Note, if this happens often, consider "
        "increasing the `max_seq_length`."
    )


@pytest.fixture
def collator(dataset_module, tokenizer):
    return dataset_module.VornixDataCollator(tokenizer, RESPONSE_TEMPLATE)


def test_construction(dataset_module, tokenizer, qwen_processor, llava_processor):
    D = dataset_module
    assert issubclass(D.VornixDataCollator, DataCollatorForCompletionOnlyLM)
    assert [k for k in vars(D.VornixDataCollator) if not k.startswith("__")] == ["torch_call"]
    for processor, kind in [(None, "default"), (qwen_processor, "qwen2_5_vl"), (llava_processor, "default"),
                            (0, "default")]:
        collator = D.VornixDataCollator(tokenizer=tokenizer, response_template=RESPONSE_TEMPLATE, processor=processor)
        assert collator.tokenizer is tokenizer and collator.processor is processor
        assert collator.response_template == RESPONSE_TEMPLATE and collator.ignore_index == -100
        assert collator.processor_type == kind
        assert collator.response_token_ids == tokenizer.encode(RESPONSE_TEMPLATE, add_special_tokens=False)
        assert collator.mlm is False


@pytest.mark.parametrize(
    "prompt, answer_tokens",
    [
        # The first template id also opens "system" and "user": the full template is the match.
        ("<|im_start|>system\nyes<|im_start|>user\nno<|im_start|>assistant\nyes no", ["yes", "no"]),
        # Only the first of two occurrences counts.
        ("no<|im_start|>assistant\nyes<|im_start|>assistant\nno", ["yes", "<|im_start|>", "assistant", "no"]),
        ("<|im_start|>assistant\n", []),
    ],
)
def test_labels_are_masked_up_to_the_end_of_the_first_template(collator, tokenizer, prompt, answer_tokens):
    batch = collator([item(prompt)])
    ids = batch["input_ids"][0]
    labels = batch["labels"][0]
    kept = len(answer_tokens)
    assert labels[: len(ids) - kept].eq(-100).all()
    assert labels[len(ids) - kept :].tolist() == tokenizer.convert_tokens_to_ids(answer_tokens)


def test_masking_matches_the_tensor_definition_on_random_rows(dataset_module):
    tokenizer = chat_fixtures.make_tokenizer(24)
    collator = dataset_module.VornixDataCollator(tokenizer, RESPONSE_TEMPLATE)
    rng = random.Random(7)
    words = ["<|im_start|>", "assistant", "user", "yes", "no"]
    unmatched_rows = 0
    for side in ("right", "left"):
        tokenizer.padding_side = side
        for _ in range(20):
            items = [item(" ".join(rng.choice(words) for _ in range(rng.randint(1, 30))), i) for i in range(8)]
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                batch = collator(items)
            expected = reference_labels(batch["input_ids"], collator.response_token_ids)
            assert torch.equal(batch["labels"], expected)
            template = collator.response_token_ids
            unmatched = [r for r, row in enumerate(batch["input_ids"].tolist())
                         if not any(row[p : p + len(template)] == template for p in range(len(row)))]
            unmatched_rows += len(unmatched)
            assert [str(w.message) for w in caught if w.category is UserWarning] == [
                no_match_warning(collator, batch["input_ids"][r]) for r in unmatched
            ]
    assert 0 < unmatched_rows < 2 * 20 * 8  # both outcomes occur


def test_a_template_cut_by_truncation_masks_the_whole_row_with_a_warning(dataset_module):
    tokenizer = chat_fixtures.make_tokenizer(4)
    collator = dataset_module.VornixDataCollator(tokenizer, RESPONSE_TEMPLATE)
    with pytest.warns(UserWarning) as caught:
        batch = collator([item("yes no yes <|im_start|>assistant\nno"), item("<|im_start|>assistant\nyes", 1)])
    assert batch["labels"][0].eq(-100).all()
    assert batch["labels"][1].tolist() == [-100, -100, tokenizer.convert_tokens_to_ids("yes"),
                                           tokenizer.pad_token_id]
    messages = [str(w.message) for w in caught if w.category is UserWarning]
    assert messages == [no_match_warning(collator, batch["input_ids"][0])]
    assert messages[0].startswith("Could not find response key `<|im_start|>assistant\n` in the following "
                                  "instance: yes no yes <|im_start|>. This instance")


def test_pad_positions(collator, tokenizer):
    prompts = [item("<|im_start|>assistant\nyes"), item("no no no <|im_start|>assistant\nyes no", 1)]
    right = collator([dict(x) for x in prompts])
    pad = tokenizer.pad_token_id
    assert right["labels"][0].tolist() == [-100, -100, tokenizer.convert_tokens_to_ids("yes")] + [pad] * 4
    tokenizer.padding_side = "left"
    left = collator([dict(x) for x in prompts])
    assert left["input_ids"][0].tolist()[:4] == [pad] * 4
    assert left["labels"][0].tolist() == [-100] * 6 + [tokenizer.convert_tokens_to_ids("yes")]


@pytest.mark.parametrize("first_mode", [True, False])
def test_the_first_item_decides_the_mode_and_indices_go_to_column_zero(collator, first_mode):
    items = [item("<|im_start|>assistant\nyes", 7, first_mode), item("no match here", 3, not first_mode)]
    with pytest.warns(UserWarning):
        batch = collator(items)
    input_ids = batch["input_ids"].clone()
    labels = batch["labels"]
    if first_mode:
        assert labels[:, 0].tolist() == [7, 3]  # also for the fully masked second row
        assert labels[:, 1:].tolist() == reference_labels(input_ids, collator.response_token_ids)[:, 1:].tolist()
    else:
        assert labels[:, 0].tolist() == [-100, -100]
    assert labels.dtype == torch.int64
    assert torch.equal(batch["input_ids"], input_ids)
    assert all("idx" not in x and "eval_mode" in x for x in items)
    with pytest.raises(KeyError, match="idx"):
        collator(items)  # the first call took the indices out of the items


@pytest.mark.parametrize(
    "items, error",
    [
        ([], IndexError),
        ([item("x"), dict(item("y"), extra=1)], KeyError),
        ([{"prompt": "x", "images": None, "idx": 0}], KeyError),
        ([{"prompt": "x", "images": None, "eval_mode": True}], KeyError),
    ],
)
def test_malformed_item_lists(collator, items, error):
    before = [dict(x) for x in items]
    with pytest.raises(error):
        collator(items)
    assert items == before


def test_an_empty_template_fails_at_the_first_row(collator):
    collator.response_token_ids = []
    with pytest.raises(IndexError):
        collator([item("yes")])


def outcome(make_labels):
    """The labels that make_labels() gives, or the type and text of what it raises."""
    try:
        with warnings.catch_warnings(record=True):
            warnings.simplefilter("always")
            return make_labels()
    except Exception as error:  # compared by type and text below
        return type(error), str(error)


@pytest.mark.parametrize(
    "ignore_index, template",
    [
        (-100.0, int),  # the tensor assignment takes a float: -100
        (-7.9, int),
        (True, int),
        (None, int),  # the library's own TypeError
        (2**70, int),
        (-100, float),  # float ids compare equal to the integer ids
        (-100, lambda i: i + 0.5),  # never equal: no row matches
        (-100, lambda i: torch.tensor(i)),
    ],
    ids=["float-ignore", "fraction-ignore", "bool-ignore", "none-ignore", "huge-ignore", "float-ids",
         "fraction-ids", "tensor-ids"],
)
def test_unusual_ignore_index_and_template_ids_behave_as_the_tensor_steps(collator, ignore_index, template):
    items = [item("no <|im_start|>assistant\nyes"), item("yes no", 1)]
    collator.ignore_index = ignore_index
    collator.response_token_ids = [template(i) for i in collator.response_token_ids]
    input_ids = collator.tokenizer([x["prompt"] for x in items], return_tensors="pt", padding=True)["input_ids"]
    expected = outcome(lambda: reference_labels(input_ids, collator.response_token_ids, ignore_index))
    got = outcome(lambda: collator(items)["labels"])
    if isinstance(expected, tuple):
        assert got == expected
        assert "Unable to cast" not in expected[1]
    else:
        assert torch.equal(got, expected)


def test_labels_of_another_dtype_are_masked_in_place(dataset_module, collator, monkeypatch):
    def int32_encoder(tokenizer, processor, values):
        encoding = tokenizer(values["prompt"], return_tensors="pt", padding=True)
        encoding["input_ids"] = encoding["input_ids"].to(torch.int32)
        return encoding

    monkeypatch.setattr(dataset_module, "get_encoder", lambda processor, tokenizer: int32_encoder)
    batch = collator([item("no <|im_start|>assistant\nyes", 5, True)])
    assert batch["labels"].dtype == torch.int32
    assert batch["labels"].tolist() == [[5, -100, -100, collator.tokenizer.convert_tokens_to_ids("yes")]]


@pytest.mark.parametrize("processor", [0, "", []])
def test_a_false_processor_collates_as_text_only(dataset_module, tokenizer, processor):
    collator = dataset_module.VornixDataCollator(tokenizer, RESPONSE_TEMPLATE, processor)
    batch = collator([item("<|im_start|>assistant\nyes")])
    assert set(batch) == {"input_ids", "attention_mask", "labels"}
    assert collator.processor is processor


def test_multimodal_batches(dataset_module, qwen_processor, llava_processor):
    image = chat_fixtures.make_image()
    for processor, image_keys in [(qwen_processor, {"pixel_values", "image_grid_thw"}),
                                  (llava_processor, {"pixel_values"})]:
        tokenizer = processor.tokenizer
        dataset = dataset_module.VornixDataset([{"question": "what is it?", "answer": "a cat"}] * 2, tokenizer,
                                               chat_preprocessor([image]), processor)
        collator = dataset_module.VornixDataCollator(tokenizer, RESPONSE_TEMPLATE, processor)
        batch = collator([dataset[0], dataset[1]])
        assert image_keys <= set(batch)
        answer = tokenizer.convert_tokens_to_ids(["a", "cat", "<|im_end|>"])
        assert [row[row != -100].tolist() for row in batch["labels"]] == [answer, answer]


def test_data_loader_batches_train_a_tiny_causal_model(dataset_module, tokenizer):
    dataset = dataset_module.VornixDataset(chat_fixtures.chat_rows(6), tokenizer, chat_preprocessor())
    collator = dataset_module.VornixDataCollator(tokenizer, RESPONSE_TEMPLATE)
    model = chat_fixtures.make_causal_lm(len(tokenizer))
    loader = torch.utils.data.DataLoader(dataset, batch_size=3, collate_fn=collator)
    batches = list(loader)
    assert len(batches) == 2
    for batch in batches:
        loss = model(**batch).loss
        assert torch.isfinite(loss) and loss.item() > 0


def test_evaluation_road_hands_back_each_sample(dataset_module, tokenizer):
    rows = chat_fixtures.chat_rows(5)
    dataset = dataset_module.VornixDataset(rows, tokenizer, chat_preprocessor(), eval_mode=True)
    collator = dataset_module.VornixDataCollator(tokenizer, RESPONSE_TEMPLATE)
    loader = torch.utils.data.DataLoader(dataset, batch_size=2, collate_fn=collator,
                                         sampler=[4, 1, 3, 0, 2])
    seen = []
    for batch in loader:
        for row, mask in zip(batch["labels"], batch["attention_mask"]):
            messages, length = dataset.get_sample_by_index(int(row[0]))
            assert messages[-1]["content"] == rows[int(row[0])]["answer"]
            assert length == int(mask.sum())
            seen.append(int(row[0]))
    assert seen == [4, 1, 3, 0, 2]
