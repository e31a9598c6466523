#!/usr/bin/python3
"""Writes a BERT encoder with random weights, shaped like all-MiniLM-L6-v2.

Six layers, hidden size 384, 12 attention heads of 32, feed-forward size 1536,
a 30522-word vocabulary and 512 positions, written as the plain operator graph
a sentence-transformers export holds (no fused operators), so ONNX Runtime
applies the same graph rewrites it would to the published model. The inputs
are int64 input_ids, attention_mask and token_type_ids of shape [batch, seq];
the output at position 0 is last_hidden_state, floats of shape [batch, seq,
384]. The weights are random: the embeddings it gives mean nothing, only the
time they take does.

usage: make_bench_model.py OUT.onnx
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

LAYERS = 6
HIDDEN = 384
HEADS = 12
HEAD_SIZE = HIDDEN // HEADS
FEED_FORWARD = 1536
VOCAB = 30522
POSITIONS = 512


class Graph:
    def __init__(self):
        self.rng = np.random.default_rng(384)
        self.nodes = []
        self.inits = []

    def const(self, name, array):
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def weight(self, name, shape, scale=0.02):
        return self.const(name, self.rng.normal(0.0, scale, shape).astype(np.float32))

    def node(self, op, inputs, output, **attrs):
        self.nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    def layer_norm(self, x, name):
        scale = self.const(name + ".gamma", np.ones(HIDDEN, np.float32))
        bias = self.const(name + ".beta", np.zeros(HIDDEN, np.float32))
        return self.node("LayerNormalization", [x, scale, bias], name + ".out", axis=-1, epsilon=1e-12)

    def dense(self, x, name, n_in, n_out):
        w = self.weight(name + ".weight", (n_in, n_out))
        b = self.weight(name + ".bias", (n_out,))
        y = self.node("MatMul", [x, w], name + ".mm")
        return self.node("Add", [y, b], name + ".out")


def build() -> onnx.ModelProto:
    g = Graph()
    heads_shape = g.const("heads_shape", np.array([0, 0, HEADS, HEAD_SIZE], np.int64))
    hidden_shape = g.const("hidden_shape", np.array([0, 0, HIDDEN], np.int64))
    scale = g.const("attention_scale", np.array(1.0 / np.sqrt(HEAD_SIZE), np.float32))
    one = g.const("one", np.array(1.0, np.float32))
    big_negative = g.const("big_negative", np.array(-10000.0, np.float32))
    mask_axes = g.const("mask_axes", np.array([1, 2], np.int64))
    sqrt_half = g.const("sqrt_half", np.array(1.0 / np.sqrt(2.0), np.float32))
    half = g.const("half", np.array(0.5, np.float32))
    seq_axis = g.const("seq_axis", np.array(1, np.int64))
    zero = g.const("zero", np.array(0, np.int64))
    step = g.const("step", np.array(1, np.int64))

    # Embeddings: word + position + token type, then layer norm.
    words = g.node("Gather", [g.weight("word_embeddings", (VOCAB, HIDDEN)), "input_ids"], "words")
    ids_shape = g.node("Shape", ["input_ids"], "ids_shape")
    seq_len = g.node("Gather", [ids_shape, seq_axis], "seq_len", axis=0)
    positions = g.node("Range", [zero, seq_len, step], "positions")
    places = g.node("Gather", [g.weight("position_embeddings", (POSITIONS, HIDDEN)), positions], "places")
    types = g.node("Gather", [g.weight("token_type_embeddings", (2, HIDDEN)), "token_type_ids"], "types")
    summed = g.node("Add", [g.node("Add", [words, places], "words_places"), types], "embedded")
    hidden = g.layer_norm(summed, "embeddings.norm")

    # Masked positions get a large negative score before the softmax.
    mask = g.node("Cast", ["attention_mask"], "mask_f", to=TensorProto.FLOAT)
    inverted = g.node("Sub", [one, mask], "mask_inverted")
    mask_bias = g.node("Unsqueeze", [g.node("Mul", [inverted, big_negative], "mask_scaled"), mask_axes], "mask_bias")

    for i in range(LAYERS):
        p = f"layer{i}"

        def split_heads(x, name):
            shaped = g.node("Reshape", [x, heads_shape], name + ".heads")
            return g.node("Transpose", [shaped], name + ".t", perm=[0, 2, 1, 3])

        q = split_heads(g.dense(hidden, p + ".query", HIDDEN, HIDDEN), p + ".q")
        k = split_heads(g.dense(hidden, p + ".key", HIDDEN, HIDDEN), p + ".k")
        v = split_heads(g.dense(hidden, p + ".value", HIDDEN, HIDDEN), p + ".v")
        k_t = g.node("Transpose", [k], p + ".k_t", perm=[0, 1, 3, 2])
        scores = g.node("Mul", [g.node("MatMul", [q, k_t], p + ".qk"), scale], p + ".scores")
        probs = g.node("Softmax", [g.node("Add", [scores, mask_bias], p + ".masked")], p + ".probs", axis=-1)
        context = g.node("MatMul", [probs, v], p + ".context")
        context = g.node("Transpose", [context], p + ".context_t", perm=[0, 2, 1, 3])
        context = g.node("Reshape", [context, hidden_shape], p + ".context_flat")
        attended = g.dense(context, p + ".attention_out", HIDDEN, HIDDEN)
        hidden = g.layer_norm(g.node("Add", [attended, hidden], p + ".residual1"), p + ".attention_norm")

        inner = g.dense(hidden, p + ".intermediate", HIDDEN, FEED_FORWARD)
        # GELU as the exported graph writes it: x * 0.5 * (1 + erf(x / sqrt(2))).
        erf = g.node("Erf", [g.node("Mul", [inner, sqrt_half], p + ".gelu_scaled")], p + ".gelu_erf")
        gate = g.node("Mul", [g.node("Add", [erf, one], p + ".gelu_plus"), half], p + ".gelu_gate")
        activated = g.node("Mul", [inner, gate], p + ".gelu")
        out = g.dense(activated, p + ".output", FEED_FORWARD, HIDDEN)
        hidden = g.layer_norm(g.node("Add", [out, hidden], p + ".residual2"), p + ".output_norm")

    g.node("Identity", [hidden], "last_hidden_state")
    inputs = [helper.make_tensor_value_info(name, TensorProto.INT64, ["batch", "sequence"])
              for name in ("input_ids", "attention_mask", "token_type_ids")]
    outputs = [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", HIDDEN])]
    graph = helper.make_graph(g.nodes, "bench_bert", inputs, outputs, g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="kestro-bench")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    onnx.save(build(), sys.argv[1])


if __name__ == "__main__":
    main()
