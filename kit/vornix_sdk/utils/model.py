"""Model utilities of the kit that the native modules call."""


def detect_response_template(tokenizer) -> str:
    """The text with which the tokenizer's chat template opens an assistant answer.

    It is the generation prompt: what the template adds to a conversation when asked
    for one, found by rendering the same one-message conversation with and without it.
    """
    messages = [{"role": "user", "content": "?"}]
    plain = tokenizer.apply_chat_template(messages, tokenize=False, add_generation_prompt=False)
    prompted = tokenizer.apply_chat_template(messages, tokenize=False, add_generation_prompt=True)
    if not prompted.startswith(plain) or len(prompted) == len(plain):
        raise ValueError("The tokenizer's chat template has no generation prompt to take as response template")
    return prompted[len(plain):]


# --- Model loaders ------------------------------------------------------------

import torch  # noqa: E402


def load_empty_model(model_path):
    """The model saved at `model_path` built from its configuration without weights
    (accelerate's empty-weights context): the same module tree, nothing allocated."""
    from accelerate import init_empty_weights
    from transformers import AutoConfig, AutoModelForCausalLM

    config = AutoConfig.from_pretrained(model_path)
    with init_empty_weights():
        return AutoModelForCausalLM.from_config(config)


class LoadedModel:
    """What `load_model` returns: the model, its tokenizer and its processor (none for a
    text-only model), and the quantisation that was asked for."""

    def __init__(self, model, tokenizer, processor=None, bnb_config=None):
        self.model = model
        self.tokenizer = tokenizer
        self.processor = processor
        self.bnb_config = bnb_config


def load_model(model_path, peft_config=None, bnb_config=None, dtype=torch.float32):
    """Loads the causal language model saved at `model_path` in `dtype`
    with its tokenizer and, for a multimodal model, its processor.

    `bnb_config` is handed to the model library as its quantisation configuration only
    where CUDA is available (4-bit loading needs a GPU); elsewhere the model loads
    unquantised and the request stays in the handle's `bnb_config`.  A `peft_config`
    wraps the model in a fresh PEFT adapter."""
    from transformers import AutoModelForCausalLM, AutoProcessor, AutoTokenizer, PreTrainedTokenizerBase

    options = {"torch_dtype": dtype}
    if bnb_config is not None and torch.cuda.is_available():
        options["quantization_config"] = bnb_config
    model = AutoModelForCausalLM.from_pretrained(model_path, **options)
    if peft_config is not None:
        from peft import get_peft_model

        model = get_peft_model(model, peft_config)
    tokenizer = AutoTokenizer.from_pretrained(model_path)
    processor = AutoProcessor.from_pretrained(model_path)
    if isinstance(processor, PreTrainedTokenizerBase):
        processor = None
    return LoadedModel(model, tokenizer, processor, bnb_config)
def load_model_for_evaluation(model_path, adapter_path, bnb_config, dtype=None):
    """The base model at `model_path` with the LoRA adapter at `adapter_path`, ready to generate.

    Returns an object with `model` (the adapted model, in evaluation mode), `tokenizer`
    and `processor` (an AutoProcessor when the model folder has a processor configuration,
    else False).  The model loads in `dtype`; the 4-bit configuration applies only where
    CUDA exists.
    """
    import os
    from types import SimpleNamespace

    import torch
    from peft import PeftModelForCausalLM
    from transformers import AutoModelForCausalLM, AutoProcessor, AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(model_path)
    processor = False
    if any(os.path.isfile(os.path.join(model_path, name))
           for name in ("processor_config.json", "preprocessor_config.json")):
        processor = AutoProcessor.from_pretrained(model_path)
    quantization = bnb_config if torch.cuda.is_available() else None
    base = AutoModelForCausalLM.from_pretrained(model_path, torch_dtype=dtype, quantization_config=quantization)
    # The causal-LM class: its generate honours the generation configuration a trainer installs.
    model = PeftModelForCausalLM.from_pretrained(base, adapter_path)
    model.eval()
    return SimpleNamespace(model=model, tokenizer=tokenizer, processor=processor)
