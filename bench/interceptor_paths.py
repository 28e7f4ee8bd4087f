"""The shift-detection handler's two hot paths, ours against the same steps
written as plain Python, in one run:

- handle_chat_completion_request, per message: a request of 16 messages while
  a worker is alive (nothing is started); the queue is drained between rounds,
  outside the timing;
- add_embedding, per insert: 384-float vectors into one ring, 3,000 inserts
  (so the ring fills and then replaces), Rich's lines going to the null device.

The plain-Python handler is the request path and the ring insert as written
(its worker start takes no lock: ours takes its start lock only when no worker
is alive), with the names in its lines escaped as ours are.

    PYTHONPATH=build/stage .venv/bin/python bench/interceptor_paths.py
"""

import contextlib
import os
import queue
import sys
import threading
import time
import traceback

import numpy as np
from rich import print as rich_print
from rich.markup import escape
from vllm.entrypoints.openai.protocol import ChatCompletionRequest

from vornix_sdk.fast.deployment.ood import interceptor


class PlainHandler:
    """The request path and the ring insert as plain Python."""

    def __init__(self):
        self.embedding_models = {}
        self.train_test_embeddings = {}
        self.live_embeddings = {}
        self.embedding_indices = {}
        self.MAX_EMBEDDINGS = 1000
        self.live_messages_queue = queue.Queue(maxsize=16)
        self.embedding_lock = threading.Lock()
        self.embedding_thread = None
        self.vllm_to_embedding_model_map = {}

    def add_embedding(self, vllm_model_name, modal_type, embedding):
        with self.embedding_lock:
            if vllm_model_name not in self.live_embeddings:
                self.live_embeddings[vllm_model_name] = {"text": {"live": []}, "image": {"live": []}}
            if vllm_model_name not in self.embedding_indices:
                self.embedding_indices[vllm_model_name] = {"text": 0, "image": 0}
            ring = self.live_embeddings[vllm_model_name][modal_type]["live"]
            index = self.embedding_indices[vllm_model_name][modal_type]
            vector = embedding.tolist() if hasattr(embedding, "tolist") else embedding
            if len(ring) < self.MAX_EMBEDDINGS:
                ring.append(vector)
                self.embedding_indices[vllm_model_name][modal_type] = (index + 1) % self.MAX_EMBEDDINGS
            else:
                ring[index] = vector
                self.embedding_indices[vllm_model_name][modal_type] = (index + 1) % self.MAX_EMBEDDINGS
                rich_print(f"[yellow]Round-robin replacement for {escape(modal_type)} embedding at index {index} "
                           f"for model {escape(vllm_model_name)}.[/yellow]")
            rings = self.live_embeddings[vllm_model_name]
            rich_print(f"[green]Model: {escape(vllm_model_name)} | Text: {len(rings['text']['live'])} embeddings | "
                       f"Image: {len(rings['image']['live'])} embeddings[/green]")

    def start_live_embedding_worker(self):
        try:
            if self.embedding_thread is None or not self.embedding_thread.is_alive():
                self.embedding_thread = threading.Thread(target=lambda: None, daemon=True)
                self.embedding_thread.start()
        except Exception as e:
            rich_print(f"[red]Error starting live embedding worker:[/red] {escape(str(e))}")
            traceback.print_exc()

    def add_live_message(self, message):
        if type(message) is not dict:
            raise TypeError("Argument 'message' has incorrect type")
        try:
            self.live_messages_queue.put_nowait(message)
        except queue.Full:
            rich_print("[red]Live messages queue is full. Dropping message.[/red]")
        except Exception as e:
            rich_print(f"[red]Error adding live message:[/red] {escape(str(e))}")
            traceback.print_exc()

    def handle_chat_completion_request(self, request):
        try:
            for message in request.messages:
                message["model"] = request.model
                self.add_live_message(message)
            self.start_live_embedding_worker()
        except Exception as e:
            rich_print(f"[red]Error handling chat completion request:[/red] {escape(str(e))}")
            traceback.print_exc()


def alive_thread():
    stop = threading.Event()
    thread = threading.Thread(target=stop.wait, daemon=True)
    thread.start()
    return thread


def drain(handler):
    q = handler.live_messages_queue
    while True:
        try:
            q.get_nowait()
        except queue.Empty:
            return


def per_message_us(handler, rounds=3000, repeat=5):
    request = ChatCompletionRequest.model_validate(
        {"model": "served", "messages": [{"role": "user", "content": f"message {i}"} for i in range(16)]})
    handler.embedding_thread = alive_thread()
    best = float("inf")
    for _ in range(repeat):
        spent = 0.0
        for _ in range(rounds):
            start = time.perf_counter()
            handler.handle_chat_completion_request(request)
            spent += time.perf_counter() - start
            drain(handler)
        best = min(best, spent)
    return best / (rounds * 16) * 1e6


def per_insert_us(handler, inserts=3000, repeat=5):
    vectors = [np.random.default_rng(i).normal(size=384).astype(np.float32) for i in range(16)]
    best = float("inf")
    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        for _ in range(repeat):
            handler.live_embeddings, handler.embedding_indices = {}, {}
            start = time.perf_counter()
            for k in range(inserts):
                handler.add_embedding("served", "text", vectors[k % 16])
            best = min(best, time.perf_counter() - start)
    return best / inserts * 1e6


def main():
    ours, plain = interceptor.ShiftDetectionRequestHandler(), PlainHandler()
    rows = []
    for label, measure in (("handle_chat_completion_request, per message", per_message_us),
                           ("add_embedding, per insert", per_insert_us)):
        # alternate the two forms so that neither gets a warmer machine
        native, python = [], []
        for _ in range(3):
            native.append(measure(ours))
            python.append(measure(plain))
        rows.append((label, min(native), min(python)))
    for label, native, python in rows:
        print(f"{label:45s} ours {native:8.2f} us   plain Python {python:8.2f} us   ratio {native / python:5.2f}")


if __name__ == "__main__":
    sys.exit(main())
