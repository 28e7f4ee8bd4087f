"""Stand-in kit package."""
