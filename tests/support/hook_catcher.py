"""A stand-in for a layer that keeps the hooks a scorer registers on it, so a test can call them directly."""

import types


class Catcher:
    def __init__(self):
        self.hooks = []

    def _keep(self, hook):
        self.hooks.append(hook)
        return types.SimpleNamespace(remove=lambda: None)

    register_forward_hook = register_full_backward_hook = _keep
