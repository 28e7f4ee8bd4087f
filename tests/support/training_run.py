"""A real Transformers Trainer on a tiny Llama built from a config, with random token rows as training and
evaluation data: four CPU optimisation steps, a log at every step and an evaluation every second step.

Plain functions, importable without pytest.  Callers add their callbacks and call `train()`.
"""

from dataclasses import dataclass

import torch
from torch.utils.data import Dataset

VOCABULARY = 64
ROW_LENGTH = 8
BATCH_SIZE = 2
EVAL_ROWS = 6  # three evaluation batches
MAX_STEPS = 4
EVAL_STEPS = 2


class TokenRows(Dataset):
    """Random token rows whose labels are the ids themselves."""

    def __init__(self, rows, seed):
        generator = torch.Generator().manual_seed(seed)
        self.ids = torch.randint(0, VOCABULARY, (rows, ROW_LENGTH), generator=generator)

    def __len__(self):
        return len(self.ids)

    def __getitem__(self, index):
        ids = self.ids[index]
        return {"input_ids": ids, "attention_mask": ids.new_ones(ids.shape), "labels": ids.clone()}


def tiny_llama(seed=0):
    from transformers import LlamaConfig, LlamaForCausalLM

    torch.manual_seed(seed)
    config = LlamaConfig(vocab_size=VOCABULARY, hidden_size=16, intermediate_size=32, num_hidden_layers=2,
                         num_attention_heads=2, num_key_value_heads=2, max_position_embeddings=32)
    return LlamaForCausalLM(config)


def tiny_lora_llama(seed=0):
    """The tiny Llama with a PEFT LoRA adapter of rank 2 on its q_proj and v_proj layers."""
    from peft import LoraConfig, get_peft_model

    config = LoraConfig(r=2, lora_alpha=4, target_modules=["q_proj", "v_proj"], task_type="CAUSAL_LM")
    return get_peft_model(tiny_llama(seed), config)


def tiny_trainer(output_dir, model=None, max_steps=MAX_STEPS, eval_strategy="steps"):
    """The Trainer over `model` (the tiny Llama unless given); with eval_strategy "no" it evaluates only when
    a callback asks for it."""
    from transformers import Trainer, TrainingArguments

    torch.set_num_threads(2)
    args = TrainingArguments(
        output_dir=output_dir, max_steps=max_steps, logging_steps=1, eval_strategy=eval_strategy,
        eval_steps=EVAL_STEPS,
        save_strategy="no", report_to=[], disable_tqdm=True, use_cpu=True, per_device_train_batch_size=BATCH_SIZE,
        per_device_eval_batch_size=BATCH_SIZE, dataloader_num_workers=0, seed=0,
    )
    return Trainer(model=tiny_llama() if model is None else model, args=args, train_dataset=TokenRows(16, seed=1),
                   eval_dataset=TokenRows(EVAL_ROWS, seed=2))


@dataclass
class RunResult:
    trainer: object
    callback: object  # the StatisticsCollectionCallback
    display_log: object  # its display's calls
    gpu_sampler: object  # the replaced GPU sampler
    console: object  # the recording console the callback printed on
