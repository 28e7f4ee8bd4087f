"""Helpers shared by the test suites (fixtures that build small models, tokenizers and datasets)."""
