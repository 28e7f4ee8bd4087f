"""A stand-in model for the checkpoint callbacks, whose save_pretrained writes one small file."""

import os


class SavingModel:
    """A model whose save_pretrained makes the directory, writes one small file, "model.bin", into it and
    records where."""

    def __init__(self):
        self.saved_to = []

    def save_pretrained(self, directory):
        self.saved_to.append(directory)
        os.makedirs(directory, exist_ok=True)  # as the libraries' save_pretrained does
        with open(os.path.join(directory, "model.bin"), "wb") as file:
            file.write(b"weights")
