"""Values for a fake kernel namespace whose module lookup misbehaves."""


class GrowsNamespace:
    """Adds a variable to the namespace when its module is asked for."""

    def __init__(self, user_ns):
        self.user_ns = user_ns

    @property
    def __module__(self):
        self.user_ns[f"v{len(self.user_ns)}"] = 1
        return "json"


class Interrupts:
    """Raises KeyboardInterrupt when its module is asked for."""

    @property
    def __module__(self):
        raise KeyboardInterrupt
