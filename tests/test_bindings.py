"""The names each module binds when it loads, in the order it binds them (its dunder names aside).  What the
names stand for is checked beside each module's other tests."""

import importlib

import pytest

STATISTIC_IMPORTS = [
    "TrainerCallback", "TrainerState", "TrainerControl", "TrainingArguments", "Console", "Panel", "ProgressWrapper",
    "CustomLossColumn", "SpinnerColumn", "TextColumn", "TimeElapsedColumn", "TimeRemainingColumn", "BarColumn",
    "TaskProgressColumn", "AdaptiveLogBuffer", "defaultdict", "datetime", "timezone", "log_gpu_utilization", "Dict",
    "Any", "math", "AdapterMeta", "AdapterRevision", "VornixMetaState", "VornixRevisionState", "VornixResourceRef",
    "glob", "os", "pd", "json",
]

BINDINGS = {
    "vornix_sdk.fast.inspect": [
        "inspect", "ast", "hashlib", "black", "builtins", "json", "subprocess", "re", "Package",
        "get_ipython_imports", "get_full_source_with_imports", "load_code_from_string", "get_function_dependencies",
        "remove_unused_imports", "get_cleaned_module_source", "find_dependencies", "hash_code_by_ast"],
    "vornix_sdk.fast.train.dataset": [
        "Dataset", "DataCollatorForCompletionOnlyLM", "load_from_disk", "detect_response_template", "os", "json",
        "load_code_from_string", "torch", "print", "Qwen2_5_VLProcessor", "warnings", "load_dataset",
        "default_encoder", "default_image_encoder", "qwen_vl_encoder", "get_encoder", "VornixDataCollator",
        "detect_processor_type", "VornixDataset"],
    "vornix_sdk.fast.train.feedprep": ["os", "json", "load_code_from_string", "load_dataset", "get_data_loaders"],
    "vornix_sdk.fast.train.layer_scorer.fwdprobe": [
        "torch", "nn", "F", "List", "Dict", "Any", "Tuple", "logging", "Progress", "TextColumn", "BarColumn",
        "TaskProgressColumn", "TimeRemainingColumn", "math", "logger", "ForwardOnlyLayerSelector",
        "LayerOutputSensitivity", "_main"],
    "vornix_sdk.fast.train.initialize": [
        "os", "json", "torch", "List", "Set", "Union", "nn", "DataLoader", "BitsAndBytesConfig", "LoraConfig",
        "Console", "TrainArgs", "AdapterArgs", "InitArgs", "load_empty_model", "load_model", "load_dataset",
        "ForwardOnlyLayerSelector", "LayerScorerParamMagnitude", "EmpiricalRankEstimator4Bit",
        "LayerOutputSensitivity", "gc", "cleanup_gpu_memory", "get_linear_module_paths", "initialize_adapter"],
    "vornix_sdk.fast.train.deepspeed": ["loads", "deepspeed1"],
    "vornix_sdk.fast.progress": [
        "os", "re", "logging", "Optional", "Any", "Dict", "List", "Progress", "TextColumn", "Console", "tqdm",
        "ProgressWrapper", "CustomLossColumn"],
    "vornix_sdk.fast.meterprev": [
        "os", "re", "Progress", "TextColumn", "Console", "tqdm", "ProgressWrapper", "CustomLossColumn"],
    "vornix_sdk.fast.train.callbacks.statistic": [
        *STATISTIC_IMPORTS, "StatisticsCollectionCallback", "CheckpointAndUploadCallback"],
    "vornix_sdk.fast.train.callbacks.upload": [
        "glob", "os", "datetime", "timezone", "logging", "TrainerCallback", "TrainingArguments", "TrainerState",
        "TrainerControl", "StatisticsCollectionCallback", "AdapterMeta", "AdapterRevision", "VornixMetaState",
        "VornixRevisionState", "VornixResourceRef", "pd", "json", "CheckpointAndUploadCallback"],
    "vornix_sdk.fast.algorithms.splitwood": [
        "np", "Optional", "Dict", "List", "Union", "Tuple", "json", "IsolationTreeNode", "IsolationForest", "_main"],
    "vornix_sdk.fast.algorithms.kernstat": [
        "np", "cosine_kernel", "kernstat_sq_from_labels", "permutation_test_kernstat",
        "kernstat_test_with_effect_size"],
    "vornix_sdk.fast.deployment.metrics.parser": [
        "BaseModel", "Field", "model_serializer", "MetricValue", "Histogram", "ModelMetrics", "VLLMStats",
        "parse_vllm_line", "parse_vllm_stats"],
}


@pytest.mark.parametrize("module, names", list(BINDINGS.items()), ids=list(BINDINGS))
def test_the_module_binds_its_names_in_order(module, names):
    loaded = importlib.import_module(module)
    assert [name for name in vars(loaded) if not name.startswith("__")] == names
