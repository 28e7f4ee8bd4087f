"""Tiny base models with a LoRA adapter, saved for the evaluation runner's loader.

The one-word model always emits one word and never the end of sequence: its
attention and feed-forward outputs are zeroed and every embedding is the same
vector, so every position sees the same hidden state, and the head scores only
that word.  The prompt-following model is a tiny random model: what it generates
depends on every token it sees.  Their adapters' up-projections start at zero, so
they change nothing.

Plain functions, importable without pytest.
"""

import os

from support import chat_fixtures

WORD = "sunny"


def save_model_and_adapter(directory, word=WORD):
    """Saves the one-word model with the chat fixtures' tokenizer under `directory`/"model"
    and its LoRA adapter under `directory`/"adapter"; returns the two paths."""
    import torch

    tokenizer = chat_fixtures.make_tokenizer(128)
    model = chat_fixtures.make_causal_lm(len(tokenizer))
    with torch.no_grad():
        model.model.embed_tokens.weight.fill_(1.0)
        for layer in model.model.layers:
            layer.self_attn.o_proj.weight.zero_()
            layer.mlp.down_proj.weight.zero_()
        model.lm_head.weight.zero_()
        model.lm_head.weight[tokenizer.convert_tokens_to_ids(word)] = 1.0
    return _save_with_adapter(directory, model, tokenizer)


def save_prompt_following_model_and_adapter(directory, seed=3):
    """Saves the prompt-following model and its adapter the same way; returns the two paths."""
    tokenizer = chat_fixtures.make_tokenizer(128)
    return _save_with_adapter(directory, chat_fixtures.make_causal_lm(len(tokenizer), seed=seed), tokenizer)


def _save_with_adapter(directory, model, tokenizer):
    from peft import LoraConfig, get_peft_model

    model_path = os.path.join(os.fspath(directory), "model")
    adapter_path = os.path.join(os.fspath(directory), "adapter")
    model.save_pretrained(model_path)
    tokenizer.save_pretrained(model_path)
    get_peft_model(model, LoraConfig(r=2, target_modules=["q_proj", "v_proj"])).save_pretrained(adapter_path)
    return model_path, adapter_path
