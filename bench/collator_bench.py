"""Collation speed of VornixDataCollator against TRL's DataCollatorForCompletionOnlyLM.

A batch of 16 multi-turn chats of exactly 1,024 tokens each, one tokenizer, one
response template.  Prints three ratios (ours / TRL's) and our share of the whole call:

  whole call, ours from prompt texts against TRL's from token ids (TRL's items
      were tokenized beforehand, as a trainer's dataset preparation does);
  whole call, ours against tokenization of the same prompts plus TRL's call;
  whole call, ours against the one library call inside it (the tokenizer
      asked for padded "pt" tensors, exactly as ours asks): what is left is
      our own share of the call;
  the collators' own work on one encoded batch (the library's encoding
      replaced by a ready batch on both sides): column gathering, masking,
      index hand-off against TRL's padding-free masking loop.

It checks first that both collators give the same labels wherever both define
them (TRL masks up to the last template occurrence, ours up to the first).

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


def timed(fn, prepare, repeats):
    """Median milliseconds of fn(prepare()) (preparation not timed)."""
    fn(prepare())
    times = []
    for _ in range(repeats):
        argument = prepare()
        start = time.perf_counter()
        fn(argument)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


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

    ours_full = timed(ours, items, repeats)
    theirs_full = timed(theirs, features_copy, repeats)
    theirs_with_tokenizing = timed(
        lambda texts: theirs([{"input_ids": ids} for ids in tokenizer(texts, max_length=TOKENS, truncation=True)
                              ["input_ids"]]),
        lambda: prompts, repeats)

    library_call = timed(
        lambda texts: tokenizer(texts, return_tensors="pt", max_length=TOKENS, truncation=True, padding=True),
        lambda: prompts, repeats)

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
        ours_own = timed(ours, items, repeats * 4)
        theirs_own = timed(theirs, features_copy, repeats * 4)
    finally:
        dataset_module.get_encoder, DataCollatorForLanguageModeling.torch_call = real_get_encoder, real_base

    print(f"batch: {ROWS} rows x {TOKENS} tokens, template {RESPONSE_TEMPLATE!r}, median of {repeats} runs")
    print(f"whole call      ours {ours_full:8.3f} ms   TRL (token ids)          {theirs_full:8.3f} ms   "
          f"ratio {ours_full / theirs_full:.3f}")
    print(f"whole call      ours {ours_full:8.3f} ms   TRL (tokenize + collate) {theirs_with_tokenizing:8.3f} ms   "
          f"ratio {ours_full / theirs_with_tokenizing:.3f}")
    print(f"whole call      ours {ours_full:8.3f} ms   its tokenizer call alone {library_call:8.3f} ms   "
          f"our share {(ours_full - library_call) / ours_full:.3f}")
    print(f"collator's work ours {ours_own:8.3f} ms   TRL                      {theirs_own:8.3f} ms   "
          f"ratio {ours_own / theirs_own:.3f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 50)
