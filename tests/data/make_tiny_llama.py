#!/usr/bin/python3
"""Writes a tiny llama-architecture GGUF chat model with random weights.

It lets tests run the real llama-server over HTTP without downloading a model:
the answers are gibberish, but the server speaks its full protocol (chat
template, streaming, slots). The tokenizer is copied from a vocabulary-only
GGUF of the llama.cpp source; the context length is 4,096 tokens, enough for
the program's longest built-in system prompt.

Usage (with the source's gguf-py on PYTHONPATH): make_tiny_llama.py VOCAB.gguf OUT.gguf
"""
import sys

import gguf
import numpy as np

vocab_path, out_path = sys.argv[1], sys.argv[2]
vocab = gguf.GGUFReader(vocab_path)


def read(name):
    field = vocab.fields[name]
    kind = field.types[0]
    if kind == gguf.GGUFValueType.ARRAY:
        if field.types[1] == gguf.GGUFValueType.STRING:
            return [bytes(field.parts[i]).decode("utf-8", "replace") for i in field.data]
        return [field.parts[i][0].item() for i in field.data]
    if kind == gguf.GGUFValueType.STRING:
        return bytes(field.parts[field.data[0]]).decode()
    return field.parts[field.data[0]][0].item()


tokens = read("tokenizer.ggml.tokens")
n_vocab, n_embd, n_layer, n_head, n_ff, n_ctx = len(tokens), 64, 2, 4, 128, 4096

w = gguf.GGUFWriter(out_path, "llama")
w.add_name("tiny-random-llama")
w.add_context_length(n_ctx)
w.add_embedding_length(n_embd)
w.add_block_count(n_layer)
w.add_feed_forward_length(n_ff)
w.add_head_count(n_head)
w.add_head_count_kv(n_head)
w.add_rope_dimension_count(n_embd // n_head)
w.add_layer_norm_rms_eps(1e-5)
w.add_file_type(gguf.LlamaFileType.ALL_F32)
w.add_vocab_size(n_vocab)
w.add_tokenizer_model(read("tokenizer.ggml.model"))
w.add_token_list(tokens)
w.add_token_scores(read("tokenizer.ggml.scores"))
w.add_token_types(read("tokenizer.ggml.token_type"))
w.add_bos_token_id(read("tokenizer.ggml.bos_token_id"))
w.add_eos_token_id(read("tokenizer.ggml.eos_token_id"))
w.add_chat_template(
    "{% for m in messages %}<|{{ m['role'] }}|>\n{{ m['content'] }}\n{% endfor %}"
    "{% if add_generation_prompt %}<|assistant|>\n{% endif %}")

rng = np.random.default_rng(7)


def random_tensor(name, *shape):
    w.add_tensor(name, (0.02 * rng.standard_normal(shape)).astype(np.float32))


def ones(name, size):
    w.add_tensor(name, np.ones(size, np.float32))


random_tensor("token_embd.weight", n_vocab, n_embd)
ones("output_norm.weight", n_embd)
random_tensor("output.weight", n_vocab, n_embd)
for i in range(n_layer):
    ones(f"blk.{i}.attn_norm.weight", n_embd)
    ones(f"blk.{i}.ffn_norm.weight", n_embd)
    for part in ("attn_q", "attn_k", "attn_v", "attn_output"):
        random_tensor(f"blk.{i}.{part}.weight", n_embd, n_embd)
    random_tensor(f"blk.{i}.ffn_gate.weight", n_ff, n_embd)
    random_tensor(f"blk.{i}.ffn_up.weight", n_ff, n_embd)
    random_tensor(f"blk.{i}.ffn_down.weight", n_embd, n_ff)

w.write_header_to_file()
w.write_kv_data_to_file()
w.write_tensors_to_file()
w.close()
