"""Stand-in for the vLLM package: only the chat-completion request record."""
