#!/usr/bin/python3
"""Writes a tiny llama-architecture GGUF with random weights for tests of the local server.

Usage: make_tiny_llama.py GGUF_PY_DIR VOCAB_GGUF OUTPUT

The vocabulary (tokens, scores, types, special ids) comes from llama.cpp's
ggml-vocab-llama-spm.gguf. Every token has the same embedding and the layers add nothing, so
the final state is the same for every prompt; only the end-of-text token's output row points
along it (the rest is small noise). Greedy decoding thus ends at once with an empty answer: a
real completion without 192 tokens of generation on a busy test machine. A ChatML template serves the server's
--jinja mode.
"""
import sys

import numpy as np

gguf_py, vocab_path, out_path = sys.argv[1:4]
sys.path.insert(0, gguf_py)
import gguf  # noqa: E402

N_EMBD = 64
N_HEAD = 4
N_LAYER = 2
N_FF = 128
N_CTX = 2048

CHATML = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}"
)


def field_value(reader, name):
    field = reader.fields[name]
    if hasattr(field, "contents"):
        return field.contents()
    values = [field.parts[i] for i in field.data]
    if field.types and field.types[0] == gguf.GGUFValueType.STRING:
        return [bytes(v).decode("utf-8") for v in values]
    return [v.tolist()[0] for v in values]


reader = gguf.GGUFReader(vocab_path)
tokens = field_value(reader, "tokenizer.ggml.tokens")
scores = field_value(reader, "tokenizer.ggml.scores")
types = field_value(reader, "tokenizer.ggml.token_type")
n_vocab = len(tokens)


def scalar(name, default):
    return field_value(reader, name) if name in reader.fields else default


writer = gguf.GGUFWriter(out_path, "llama")
writer.add_name("tiny-random-test-model")
writer.add_context_length(N_CTX)
writer.add_embedding_length(N_EMBD)
writer.add_block_count(N_LAYER)
writer.add_feed_forward_length(N_FF)
writer.add_head_count(N_HEAD)
writer.add_head_count_kv(N_HEAD)
writer.add_layer_norm_rms_eps(1e-5)
writer.add_rope_dimension_count(N_EMBD // N_HEAD)
writer.add_vocab_size(n_vocab)
writer.add_file_type(gguf.LlamaFileType.ALL_F32)
writer.add_tokenizer_model("llama")
writer.add_token_list(tokens)
writer.add_token_scores(scores)
writer.add_token_types(types)
writer.add_bos_token_id(int(scalar("tokenizer.ggml.bos_token_id", 1)))
writer.add_eos_token_id(int(scalar("tokenizer.ggml.eos_token_id", 2)))
writer.add_unk_token_id(int(scalar("tokenizer.ggml.unknown_token_id", 0)))
writer.add_chat_template(CHATML)

rng = np.random.default_rng(1234)


def zeros(*shape):
    return np.zeros(shape, dtype=np.float32)


def weights(*shape):
    return (rng.standard_normal(shape) * 0.02).astype(np.float32)


eos = int(scalar("tokenizer.ggml.eos_token_id", 2))
direction = np.ones(N_EMBD, dtype=np.float32)
writer.add_tensor("token_embd.weight", np.tile(direction, (n_vocab, 1)))
writer.add_tensor("output_norm.weight", np.ones(N_EMBD, dtype=np.float32))
output = weights(n_vocab, N_EMBD) * 0.01
output[eos] = direction
writer.add_tensor("output.weight", output)
for layer in range(N_LAYER):
    prefix = f"blk.{layer}."
    writer.add_tensor(prefix + "attn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
    writer.add_tensor(prefix + "attn_q.weight", weights(N_EMBD, N_EMBD))
    writer.add_tensor(prefix + "attn_k.weight", weights(N_EMBD, N_EMBD))
    writer.add_tensor(prefix + "attn_v.weight", weights(N_EMBD, N_EMBD))
    writer.add_tensor(prefix + "attn_output.weight", zeros(N_EMBD, N_EMBD))
    writer.add_tensor(prefix + "ffn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
    writer.add_tensor(prefix + "ffn_gate.weight", weights(N_FF, N_EMBD))
    writer.add_tensor(prefix + "ffn_down.weight", zeros(N_EMBD, N_FF))
    writer.add_tensor(prefix + "ffn_up.weight", weights(N_FF, N_EMBD))

writer.write_header_to_file()
writer.write_kv_data_to_file()
writer.write_tensors_to_file()
writer.close()
