#!/usr/bin/python3
"""Writes a small BERT-shaped ONNX model with random weights for the embedder tests.

It has the interface of a sentence-transformers BERT export: int64 inputs
input_ids, attention_mask and token_type_ids of shape [batch, seq] and a float
output of shape [batch, seq, 384] at position 0. The position table holds
exactly 128 rows, so feeding more positions than the embedder's cut makes the
run fail instead of passing silently. It is not a real embedding model.

usage: make_bert_model.py OUT.onnx [--vocab-size N] [--output-type float|double]
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HIDDEN = 384
POSITIONS = 128


def build(vocab_size: int, output_type: str) -> onnx.ModelProto:
    rng = np.random.default_rng(20)

    def const(name, array):
        return numpy_helper.from_array(np.asarray(array), name)

    inits = [
        const("word_table", rng.normal(0.0, 1.0, (vocab_size, HIDDEN)).astype(np.float32)),
        const("position_table", rng.normal(0.0, 0.2, (POSITIONS, HIDDEN)).astype(np.float32)),
        const("type_table", rng.normal(0.0, 0.2, (2, HIDDEN)).astype(np.float32)),
        const("norm_scale", np.ones(HIDDEN, np.float32)),
        const("norm_bias", np.zeros(HIDDEN, np.float32)),
        const("dense", (rng.normal(0.0, 1.0, (HIDDEN, HIDDEN)) / np.sqrt(HIDDEN)).astype(np.float32)),
        const("dense_bias", rng.normal(0.0, 0.1, HIDDEN).astype(np.float32)),
        const("half", np.array(0.5, np.float32)),
        const("axis_last", np.array([-1], np.int64)),
        const("axis_one", np.array(1, np.int64)),
        const("zero", np.array(0, np.int64)),
        const("step", np.array(1, np.int64)),
    ]
    nodes = [
        # Positions 0..seq-1 looked up in the 128-row table.
        helper.make_node("Shape", ["input_ids"], ["ids_shape"]),
        helper.make_node("Gather", ["ids_shape", "axis_one"], ["seq_len"], axis=0),
        helper.make_node("Range", ["zero", "seq_len", "step"], ["positions"]),
        helper.make_node("Gather", ["word_table", "input_ids"], ["words"]),
        helper.make_node("Gather", ["position_table", "positions"], ["places"]),
        helper.make_node("Gather", ["type_table", "token_type_ids"], ["types"]),
        helper.make_node("Add", ["words", "places"], ["sum1"]),
        helper.make_node("Add", ["sum1", "types"], ["sum2"]),
        helper.make_node("LayerNormalization", ["sum2", "norm_scale", "norm_bias"], ["normed"],
                         axis=-1, epsilon=1e-12),
        helper.make_node("MatMul", ["normed", "dense"], ["projected"]),
        helper.make_node("Add", ["projected", "dense_bias"], ["biased"]),
        helper.make_node("Tanh", ["biased"], ["activated"]),
        helper.make_node("Add", ["activated", "normed"], ["hidden"]),
        # Masked positions are damped (x 0.5) so the mask reaches the output
        # the way it does in a real encoder.
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["mask_f", "half"], ["mask_half"]),
        helper.make_node("Add", ["mask_half", "half"], ["mask_weight"]),
        helper.make_node("Unsqueeze", ["mask_weight", "axis_last"], ["mask_column"]),
        helper.make_node("Mul", ["hidden", "mask_column"], ["weighted"]),
    ]
    out_type = TensorProto.FLOAT
    if output_type == "double":
        nodes.append(helper.make_node("Cast", ["weighted"], ["last_hidden_state"], to=TensorProto.DOUBLE))
        out_type = TensorProto.DOUBLE
    else:
        nodes.append(helper.make_node("Identity", ["weighted"], ["last_hidden_state"]))

    inputs = [helper.make_tensor_value_info(name, TensorProto.INT64, ["batch", "sequence"])
              for name in ("input_ids", "attention_mask", "token_type_ids")]
    outputs = [helper.make_tensor_value_info("last_hidden_state", out_type, ["batch", "sequence", HIDDEN])]
    graph = helper.make_graph(nodes, "small_bert", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="kestro-test-fixture")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--vocab-size", type=int, default=64)
    parser.add_argument("--output-type", choices=("float", "double"), default="float")
    args = parser.parse_args()
    onnx.save(build(args.vocab_size, args.output_type), args.out)


if __name__ == "__main__":
    main()
