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
