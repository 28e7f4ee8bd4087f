"""Collation speed of VornixDataCollator, beside TRL's DataCollatorForCompletionOnlyLM and beside plain Python.

A batch of 16 multi-turn chats of exactly 1,024 tokens each, one tokenizer, one
response template.  Prints, each with its ratio ours / theirs:

  (a) the collator's own work, ours against TRL's: both handed one ready
      encoded batch (the library's encoding replaced on both sides), so what
      is measured is column gathering, masking and the index hand-off against
      TRL's masking loop;
  (b) the whole call, ours against the same steps in plain Python: the very
      tokenizer call ours makes (padded "pt" tensors, the tokenizer's length
      bound) plus the masking written with the tensor operations that define it;

and, for the setting, our own work against the plain-Python form's on the ready
batch, the whole call against TRL's fed pre-tokenized ids, against tokenizing
plus TRL's call, and the share of our call that is not the tokenizer.

It checks first that both collators give the same labels wherever both define
them (TRL masks up to the last template occurrence, ours up to the first), and
that the plain-Python form gives exactly our batch.

    python bench/collator_bench.py [repeats]
"""

import pathlib
import random
import statistics
import sys
import time
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

import torch  # noqa: E402
import transformers  # noqa: E402
from transformers.data.data_collator import DataCollatorForLanguageModeling  # noqa: E402
from trl import DataCollatorForCompletionOnlyLM  # noqa: E402

import vornix_sdk.fast.train.dataset as dataset_module  # noqa: E402
from support.chat_fixtures import RESPONSE_TEMPLATE, WORDS, make_tokenizer  # noqa: E402

ROWS = 16
TOKENS = 1024


def chat_prompt(tokenizer, rng):
    """A rendered multi-turn chat of exactly TOKENS tokens ending in an answer."""
    words = [w for w in WORDS if w.isalpha()]

    def text(n):
        return " ".join(rng.choice(words) for _ in range(n))

    def length(messages):
        return len(tokenizer(tokenizer.apply_chat_template(messages, tokenize=False))["input_ids"])

    messages = [{"role": "system", "content": text(24)}]
    while True:
        turn = [{"role": "user", "content": text(rng.randint(40, 90))},
                {"role": "assistant", "content": text(rng.randint(20, 60))}]
        if len(messages) > 1 and length(messages + turn) > TOKENS:
            break
        messages += turn
    # Fill the last answer up to the exact length (one token per word).
    missing = TOKENS - length(messages)
    messages[-1]["content"] += " " + text(missing)
    prompt = tokenizer.apply_chat_template(messages, tokenize=False)
    assert len(tokenizer(prompt)["input_ids"]) == TOKENS
    return prompt


def tokenizer_call(tokenizer, prompts):
    """The encoding call that ours makes for a text-only batch."""
    return tokenizer(prompts, return_tensors="pt", max_length=tokenizer.model_max_length, truncation=True,
                     padding=True)


def plain_torch_call(collator, examples, encode=tokenizer_call):
    """The collation of a text-only batch written in plain Python, with the same tokenizer call."""
    columns = {key: [] for key in examples[0]}
    for example in examples:
        for key, value in example.items():
            columns[key].append(value)
    eval_mode = columns.pop("eval_mode")[0]
    columns.pop("idx")
    tokenizer = collator.tokenizer
    batch = encode(tokenizer, columns["prompt"])
    labels = batch["labels"] = batch["input_ids"].clone()
    template = collator.response_token_ids
    response = torch.tensor(template, device=labels.device)
    for r in range(labels.shape[0]):
        end = None
        for p in (labels[r] == template[0]).nonzero(as_tuple=True)[0].tolist():
            if torch.equal(labels[r, p : p + len(template)], response):
                end = p + len(template)
                break
        if end is None:
            warnings.warn(f"Could not find response key `{collator.response_template}` in the following instance: "
                          f"{tokenizer.decode(batch['input_ids'][r])}. This instance will be ignored in loss "
                          "calculation. Note, if this happens often, consider increasing the `max_seq_length`.",
                          UserWarning)
        labels[r, :end] = collator.ignore_index
    indices = []
    for example in examples:
        if "idx" in example:
            indices.append(example.pop("idx"))
    if indices and eval_mode:
        labels[:, 0] = torch.tensor(indices)
    return batch


def timed(contenders, repeats):
    """Median milliseconds of fn(prepare()) for each name: (fn, prepare), the runs interleaved so that
    every contender sees the same machine load (preparation not timed)."""
    times = {name: [] for name in contenders}
    for fn, prepare in contenders.values():
        fn(prepare())
    for _ in range(repeats):
        for name, (fn, prepare) in contenders.items():
            argument = prepare()
            start = time.perf_counter()
            fn(argument)
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) * 1e3 for name, t in times.items()}


def main(repeats=50):
    warnings.simplefilter("ignore")
    transformers.logging.set_verbosity_error()
    tokenizer = make_tokenizer(TOKENS)
    rng = random.Random(0)
    prompts = [chat_prompt(tokenizer, rng) for _ in range(ROWS)]
    features = [{"input_ids": tokenizer(p)["input_ids"]} for p in prompts]

    ours = dataset_module.VornixDataCollator(tokenizer, RESPONSE_TEMPLATE)
    theirs = DataCollatorForCompletionOnlyLM(response_template=RESPONSE_TEMPLATE, tokenizer=tokenizer)

    def items():
        return [{"prompt": p, "images": [], "idx": i, "eval_mode": False} for i, p in enumerate(prompts)]

    def features_copy():
        return [dict(f) for f in features]

    # Same labels wherever both define them.
    our_batch, their_batch = ours(items()), theirs(features_copy())
    assert our_batch["input_ids"].shape == (ROWS, TOKENS)
    assert torch.equal(our_batch["input_ids"], their_batch["input_ids"])
    ours_labels, their_labels = our_batch["labels"], their_batch["labels"]
    both = (ours_labels != -100) & (their_labels != -100)
    assert torch.equal(ours_labels[both], their_labels[both])
    assert not ((their_labels != -100) & (ours_labels == -100)).any()  # TRL keeps a suffix of ours
    print(f"labels agree on {int(both.sum())} positions kept by both "
          f"(ours keeps {int((ours_labels != -100).sum())}, TRL's {int((their_labels != -100).sum())})")

    plain_batch = plain_torch_call(ours, items())
    assert set(plain_batch) == set(our_batch)
    assert all(torch.equal(plain_batch[key], our_batch[key]) for key in our_batch)

    full = timed({
        "ours": (ours, items),
        "plain": (lambda examples: plain_torch_call(ours, examples), items),
        "trl": (theirs, features_copy),
        "trl with tokenizing": (lambda texts: theirs([{"input_ids": ids} for ids in tokenizer(
            texts, max_length=TOKENS, truncation=True)["input_ids"]]), lambda: prompts),
        "tokenizer": (lambda texts: tokenizer_call(tokenizer, texts), lambda: prompts),
    }, repeats)

    # The collators' own work: the same encoded batch handed to both.
    encoded = tokenizer(prompts, return_tensors="pt")
    input_ids, attention_mask = encoded["input_ids"], encoded["attention_mask"]

    def ready_encoder(tokenizer, processor, values):
        return {"input_ids": input_ids, "attention_mask": attention_mask}

    def ready_base(self, examples):
        return {"input_ids": input_ids, "attention_mask": attention_mask, "labels": input_ids.clone()}

    real_get_encoder, real_base = dataset_module.get_encoder, DataCollatorForLanguageModeling.torch_call
    dataset_module.get_encoder = lambda processor, tokenizer: ready_encoder
    DataCollatorForLanguageModeling.torch_call = ready_base
    try:
        own = timed({
            "ours": (ours, items),
            "trl": (theirs, features_copy),
            "plain": (lambda examples: plain_torch_call(ours, examples, lambda tokenizer, prompts: dict(
                input_ids=input_ids, attention_mask=attention_mask)), items),
        }, repeats * 4)
    finally:
        dataset_module.get_encoder, DataCollatorForLanguageModeling.torch_call = real_get_encoder, real_base

    def row(what, ours_ms, other, theirs_ms, ratio_name="ratio", ratio=None):
        ratio = ours_ms / theirs_ms if ratio is None else ratio
        print(f"{what:20s} ours {ours_ms:8.3f} ms   {other:40s} {theirs_ms:8.3f} ms   {ratio_name} {ratio:.3f}")

    print(f"batch: {ROWS} rows x {TOKENS} tokens, template {RESPONSE_TEMPLATE!r}, median of {repeats} runs")
    row("(a) collator's work", own["ours"], "TRL's, on the same encoded batch", own["trl"])
    row("    collator's work", own["ours"], "plain Python, on the same encoded batch", own["plain"])
    row("(b) whole call", full["ours"], "plain Python: same tokenizer + masking", full["plain"])
    row("    whole call", full["ours"], "TRL's, fed pre-tokenized ids", full["trl"])
    row("    whole call", full["ours"], "tokenizing, then TRL's call", full["trl with tokenizing"])
    row("    whole call", full["ours"], "its tokenizer call alone", full["tokenizer"], "our share",
        (full["ours"] - full["tokenizer"]) / full["ours"])

if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 50)
